// Drags on the bench console's preview from one fraction of it to another,
// through a midpoint as a hand does.
export async function drag(page, [x0, y0], [x1, y1]) {
  const r = await page.locator('#overlay').boundingBox();
  await page.mouse.move(r.x + x0 * r.width, r.y + y0 * r.height);
  await page.mouse.down();
  await page.mouse.move(r.x + ((x0 + x1) / 2) * r.width, r.y + ((y0 + y1) / 2) * r.height);
  await page.mouse.move(r.x + x1 * r.width, r.y + y1 * r.height);
  await page.mouse.up();
}
