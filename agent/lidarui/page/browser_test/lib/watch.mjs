// What every bench-console journey watches besides the shared page watch:
// the page's policy violations, which only the page itself can see.
export async function watchPolicy(page) {
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
}

export async function policyViolations(page) {
  const seen = await page.evaluate(() => window.__csp || []);
  return seen.map((v) => `policy violation: ${v}`);
}
