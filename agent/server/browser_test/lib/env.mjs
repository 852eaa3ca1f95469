// The running agent behind a journey: testing/console_env started as a child,
// its addresses read from its first line, its commands answered line by line.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

const START_LIMIT_MS = 90_000;
const COMMAND_LIMIT_MS = 30_000;

export class ConsoleEnv {
  static async start({ configured = false, settings = null, company = '', cameraScene = null } = {}) {
    const bin = process.env.ZENU_CONSOLE_ENV;
    if (!bin || !process.env.ZENUPRINT_BIN) {
      throw new Error('ZENU_CONSOLE_ENV and ZENUPRINT_BIN name the fixture and the agent (CTest sets both)');
    }
    const args = [];
    if (configured) args.push('--configured');
    if (settings) args.push('--settings', JSON.stringify(settings));
    if (company) args.push('--company', company);
    if (cameraScene) args.push('--camera-scene', JSON.stringify(cameraScene));
    const env = new ConsoleEnv(spawn(bin, args, { stdio: ['pipe', 'pipe', 'pipe'] }));
    const first = await env.next(START_LIMIT_MS, 'the fixture to start');
    if (!first.ok) {
      await env.stop();
      throw new Error(`console_env did not start: ${first.error}\n${env.stderr}`);
    }
    env.info = first;
    return env;
  }

  constructor(child) {
    this.child = child;
    this.stderr = '';
    this.lines = [];
    this.waiters = [];
    this.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    child.stderr.on('data', (d) => { this.stderr += d; });
    createInterface({ input: child.stdout }).on('line', (line) => {
      const w = this.waiters.shift();
      if (w) w(line); else this.lines.push(line);
    });
    child.on('exit', () => { for (const w of this.waiters.splice(0)) w(null); });
  }

  next(limitMs, what) {
    const line = this.lines.shift();
    const got = line !== undefined ? Promise.resolve(line) : new Promise((resolve) => this.waiters.push(resolve));
    let timer;
    const limit = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no answer from console_env within ${limitMs} ms waiting for ${what}`)), limitMs);
    });
    return Promise.race([got, limit]).finally(() => clearTimeout(timer)).then((l) => {
      if (l === null) throw new Error(`console_env ended while waiting for ${what}:\n${this.stderr}`);
      return JSON.parse(l);
    });
  }

  async command(cmd) {
    this.child.stdin.write(JSON.stringify(cmd) + '\n');
    const answer = await this.next(COMMAND_LIMIT_MS, `command ${cmd.cmd}`);
    if (!answer.ok) throw new Error(`console_env ${cmd.cmd}: ${answer.error}`);
    return answer;
  }

  get url() { return this.info.console; }
  page(path) { return this.info.console + path; }

  scaleWrite(data) { return this.command({ cmd: 'scale', data }); }
  wsClient(name) { return this.command({ cmd: 'ws-client', name }); }
  log(prefix, from, count) { return this.command({ cmd: 'log', prefix, from, count }); }
  setCompany(name) { return this.command({ cmd: 'company', name }); }
  setPrinters(lpstat) { return this.command({ cmd: 'printers', lpstat }); }
  async agentStderr() { return (await this.command({ cmd: 'stderr' })).text; }
  // A command to the simulated camera while it runs, e.g. { op: 'set_box', box: { length: 300, ... } }.
  camera(op) { return this.command({ cmd: 'camera', op }); }

  // The configuration file as the agent last wrote it.
  config() { return JSON.parse(readFileSync(this.info.config, 'utf8')); }

  // A console request made outside the browser, for the state a journey starts from.
  async api(method, path, body) {
    const r = await fetch(this.page(path), {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(10_000),
    });
    const text = await r.text();
    let json = null;
    try { json = JSON.parse(text); } catch { /* not JSON */ }
    return { status: r.status, text, json };
  }

  // Ends standard input (the fixture then stops the agent) and waits.
  async stop() {
    if (this.stopped) return this.stopped;
    this.child.stdin.end();
    const limit = new Promise((resolve) => setTimeout(() => resolve(null), 30_000));
    this.stopped = Promise.race([this.exited, limit]).then((end) => {
      if (end === null) {
        this.child.kill('SIGKILL');
        throw new Error(`console_env did not stop within 30 s\n${this.stderr}`);
      }
      if (end.code !== 0) throw new Error(`console_env ended with ${end.code ?? end.signal}\n${this.stderr}`);
    });
    return this.stopped;
  }
}
