// The rig of the browser tests: a scripted model server, kiv-agent --web in a
// temporary home and workspace, and headless Chromium through playwright-core.
import {spawn} from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {after, before} from "node:test";
import {fileURLToPath} from "node:url";
import {chromium} from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const SRC = process.env.KIV_SOURCE_DIR || path.resolve(here, "..", "..");
export const BIN = process.env.KIV_AGENT_BIN || path.join(SRC, "build", "kiv-agent");

function findOnPath(name) {
  for (const dir of (process.env.PATH || "").split(":")) {
    const p = path.join(dir, name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch (e) { /* next */ }
  }
  return null;
}

export function tempDir(prefix) {
  return fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
}

async function waitFor(cond, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = cond();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

export class ModelServer {
  constructor(script) {
    this.dir = tempDir("kiv-srv-");
    this.scriptPath = path.join(this.dir, "script.json");
    this.setScript(script || {});
    const portFile = path.join(this.dir, "port");
    this.proc = spawn("python3", [path.join(SRC, "tests", "fakes", "model_server.py"), "--port-file", portFile,
      "--script", this.scriptPath, "--log", path.join(this.dir, "log.jsonl")], {stdio: ["ignore", "ignore", "inherit"]});
    this.ready = waitFor(() => {
      try {
        const t = fs.readFileSync(portFile, "utf8");
        return t.endsWith("\n") ? Number(t) : 0;
      } catch (e) { return 0; }
    }, 20000, "the model server").then((port) => { this.port = port; });
  }
  setScript(script) {
    fs.writeFileSync(this.scriptPath + ".new", JSON.stringify(script));
    fs.renameSync(this.scriptPath + ".new", this.scriptPath);
  }
  url(p) { return "http://127.0.0.1:" + this.port + (p || ""); }
  stop() {
    this.proc.kill("SIGTERM");
    fs.rmSync(this.dir, {recursive: true, force: true});
  }
}

export function cleanEnv(home, xdg) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (k.startsWith("KIV_") || k.startsWith("OPENAI_") || k.endsWith("_API_KEY")) continue;
    if (["APPDATA", "LOCALAPPDATA", "DISPLAY", "WAYLAND_DISPLAY"].includes(k)) continue;
    env[k] = v;
  }
  return Object.assign(env, {HOME: home, XDG_CONFIG_HOME: xdg, TZ: "UTC", LC_ALL: "C.UTF-8"});
}

// kiv-agent --web on a free port; resolves once the address line is out.
export class Agent {
  constructor(apiBase, args) {
    this.root = tempDir("kiv-web-");
    this.home = path.join(this.root, "home");
    this.xdg = path.join(this.root, "xdg");
    this.ws = path.join(this.root, "ws");
    for (const d of [this.home, this.xdg, this.ws]) fs.mkdirSync(d);
    this.err = "";
    this.proc = spawn(BIN, ["--web", "--web-port", "0", "-b", apiBase, "-P", "openai", "-m", "zz-test-model",
      "-k", "test-key", ...(args || [])], {cwd: this.ws, env: cleanEnv(this.home, this.xdg), stdio: ["ignore", "ignore", "pipe"]});
    this.proc.stderr.on("data", (d) => { this.err += d.toString(); });
    this.ready = waitFor(() => /webui: (http:\/\/127\.0\.0\.1:\d+\/)#token=(\w+)/.exec(this.err), 20000, "the address line")
      .then((m) => { this.base = m[1]; this.token = m[2]; this.url = m[0].slice("webui: ".length); });
  }
  async stop() {
    if (this.proc.exitCode === null) {
      this.proc.kill("SIGTERM");
      await new Promise((r) => this.proc.once("exit", r));
    }
    fs.rmSync(this.root, {recursive: true, force: true});
  }
}

function chromiumArgs() {
  const exe = findOnPath("chromium") || findOnPath("chromium-browser");
  if (!exe) throw new Error("chromium is not on the PATH (scripts/setup installs it)");
  const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return {executablePath: exe, headless: true, args: args};
}

// One browser whose contexts are separate profiles (storage, cookies and
// connections of their own).
export async function profiles() {
  const b = await chromium.launch(chromiumArgs());
  return {
    open: () => b.newContext({viewport: {width: 1280, height: 860}}),
    close: () => b.close(),
  };
}

export async function browser() {
  const profile = tempDir("kiv-chromium-");
  const ctx = await chromium.launchPersistentContext(profile, {...chromiumArgs(),
    viewport: {width: 1280, height: 860}});
  const close = async () => {
    await ctx.close();
    fs.rmSync(profile, {recursive: true, force: true});
  };
  return {ctx, close};
}

// The scripted model server and the browser of one test file, started before
// its tests and stopped after them.
export function sharedRig() {
  const rig = {srv: null, br: null};
  before(async () => {
    rig.srv = new ModelServer({});
    await rig.srv.ready;
    rig.br = await browser();
  });
  after(async () => {
    if (rig.br) await rig.br.close();
    if (rig.srv) rig.srv.stop();
  });
  return rig;
}

// Opens the page with the token in the fragment, as the address line prints
// it, in a browser context; setup runs in the page before its own script.
export async function openPage(ctx, agent, setup) {
  const page = await ctx.newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push(String(e)));
  if (setup) await page.addInitScript(setup);
  await page.goto(agent.url, {timeout: 15000});
  await page.waitForFunction(() => document.getElementById("model-label").textContent.includes("zz-test-model"),
    null, {timeout: 15000});
  return {page, problems};
}

export async function sendPrompt(page, text) {
  await page.fill("#input", text);
  await page.press("#input", "Enter");
}

// Builders of scripted streamed replies (see tests/fakes/model_server.py).
export const sse = {
  text: (s) => ({data: {choices: [{index: 0, delta: {content: s}}]}}),
  call: (index, id, name, args) => [
    {data: {choices: [{index: 0, delta: {tool_calls: [{index, id, type: "function", function: {name, arguments: ""}}]}}]}},
    {data: {choices: [{index: 0, delta: {tool_calls: [{index, function: {arguments: JSON.stringify(args)}}]}}]}},
  ],
  reply: (events, reason) => ({events: [...events.flat(),
    {data: {choices: [{index: 0, delta: {}, finish_reason: reason || "stop"}], usage: {prompt_tokens: 100, completion_tokens: 10}}},
    {data: "[DONE]"}]}),
};
