// Many tabs, many browsers, fast turns: connections that no page can hold and
// a status line that follows the turn.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {describe, test} from "node:test";

import {Agent, openPage, profiles, sendPrompt, sharedRig, sse} from "./rig.mjs";

const rig = sharedRig();

// A fresh program with one tab on it for body(page, agent); the tab logs no
// error but the refusals the body expects.
async function withTab(args, setup, body, refusals) {
  const agent = new Agent(rig.srv.url("/v1"), args);
  await agent.ready;
  try {
    const {page, problems} = await openPage(rig.br.ctx, agent, setup);
    await body(page, agent);
    assert.deepEqual(problems.filter((p) => !(refusals && refusals.test(p))), []);
    await page.close();
  } finally {
    await agent.stop();
  }
}

// The API from outside the browser, so that no browser connection is used.
async function state(agent) {
  const r = await fetch(agent.base + "api/state", {headers: {Authorization: "Bearer " + agent.token}});
  return r.json();
}

async function planMode(agent) {
  const r = await fetch(agent.base + "api/config", {method: "POST", body: JSON.stringify({plan_mode: true}),
    headers: {Authorization: "Bearer " + agent.token, "Content-Type": "application/json"}});
  assert.equal(r.status, 200);
}

async function untilIdle(agent) {
  const end = Date.now() + 15000;
  while ((await state(agent)).status_busy) {
    if (Date.now() > end) throw new Error("the turn did not end");
    await new Promise((r) => setTimeout(r, 20));
  }
}

// GET api/state from the page: the milliseconds it took, or -1.
function timedState(page) {
  return page.evaluate(async () => {
    const t0 = performance.now();
    try {
      const r = await fetch("api/state", {signal: AbortSignal.timeout(8000)});
      await r.json();
      return r.status === 200 ? performance.now() - t0 : -1;
    } catch (e) {
      return -1;
    }
  });
}

async function readyWithin(page, ms) {
  await page.waitForFunction(() => document.getElementById("status").textContent === "就绪", null, {timeout: ms})
    .catch(async () => {
      throw new Error("the status reads " + JSON.stringify(await page.textContent("#status")));
    });
}

describe("many tabs and browsers", () => {
  test("eight tabs of one browser share one stream and every tab reaches the API", async () => {
    rig.srv.setScript({chat: [sse.reply([sse.text("hello from the last tab")])]});
    const agent = new Agent(rig.srv.url("/v1"));
    await agent.ready;
    const pages = [];
    try {
      for (let i = 0; i < 8; i++) pages.push(await openPage(rig.br.ctx, agent));
      for (const {page} of [pages[0], pages[7]]) {
        const ms = await timedState(page);
        assert.ok(ms >= 0 && ms < 2000, "api/state took " + ms + " ms");
      }
      await sendPrompt(pages[7].page, "from the last tab");
      for (const {page} of pages) {
        await page.waitForSelector(".msg.assistant >> text=hello from the last tab");
        await page.waitForSelector(".msg.user >> text=from the last tab");
      }
      for (const {page} of pages) await readyWithin(page, 5000);
      for (const {problems} of pages) assert.deepEqual(problems, []);
    } finally {
      for (const {page} of pages) await page.close();
      await agent.stop();
    }
  });

  test("a tab opened while a permission request waits shows it, as its own stream would", async () => {
    rig.srv.setScript({chat: [sse.reply([sse.call(0, "c1", "run_shell", {command: "echo hi"})], "tool_calls"),
      sse.reply([sse.text("ran it")])]});
    const agent = new Agent(rig.srv.url("/v1"), ["--approval", "ask"]);
    await agent.ready;
    const tabs = [];
    try {
      tabs.push((await openPage(rig.br.ctx, agent)).page);
      await sendPrompt(tabs[0], "run it");
      await tabs[0].waitForSelector("#gate:not([hidden])");
      tabs.push((await openPage(rig.br.ctx, agent)).page);
      await tabs[1].waitForSelector("#gate:not([hidden])");
      assert.equal(await tabs[1].textContent(".gate-title"), "允许 run_shell 运行吗？");
      await tabs[1].click("text=允许一次  (1)");
      for (const page of tabs) {
        await page.waitForSelector("#gate", {state: "hidden"});
        await page.waitForSelector(".msg.assistant >> text=ran it");
      }
      // A tab opened after the answer shows no gate.
      tabs.push((await openPage(rig.br.ctx, agent)).page);
      await readyWithin(tabs[2], 5000);
      assert.equal(await tabs[2].isVisible("#gate"), false);
    } finally {
      for (const page of tabs) await page.close();
      await agent.stop();
    }
  });

  test("twelve browser profiles with one tab each all load and are served", async () => {
    const agent = new Agent(rig.srv.url("/v1"));
    await agent.ready;
    const pr = await profiles();
    try {
      const pages = [];
      for (let i = 0; i < 12; i++) pages.push((await openPage(await pr.open(), agent)).page);
      for (const page of pages) {
        const ms = await timedState(page);
        assert.ok(ms >= 0 && ms < 2000, "api/state took " + ms + " ms");
      }
      // Each still follows the events.
      await planMode(agent);
      for (const page of pages) await page.waitForSelector("#mode-plan.on");
    } finally {
      await pr.close();
      await agent.stop();
    }
  });

  test("tabs sharing the stream see a restart of the server and take its new state", async () => {
    const first = new Agent(rig.srv.url("/v1"), ["--web-token", "restarttoken"]);
    await first.ready;
    const port = new URL(first.base).port;
    let second = null;
    const tabs = [];
    try {
      for (let i = 0; i < 2; i++) tabs.push((await openPage(rig.br.ctx, first)).page);
      const before = (await state(first)).session;
      await first.stop();
      for (const page of tabs) {
        await page.waitForFunction(() => document.getElementById("status").textContent === "连接中断，重连中…");
      }
      second = new Agent(rig.srv.url("/v1"), ["--web-port", port, "--web-token", "restarttoken"]);
      await second.ready;
      const after = (await state(second)).session;
      assert.notEqual(after, before);
      for (const page of tabs) {
        await readyWithin(page, 15000);
        await page.waitForFunction((id) => document.getElementById("foot-session").textContent === id.slice(0, 20),
          after);
      }
    } finally {
      for (const page of tabs) await page.close();
      await first.stop();
      if (second) await second.stop();
    }
  });

  test("without shared workers a hidden tab closes its stream and resumes when shown", async () => {
    const setup = () => {
      delete window.SharedWorker;
      const Native = window.EventSource;
      window.__streams = [];
      window.EventSource = class extends Native {
        constructor(url, opts) {
          super(url, opts);
          window.__streams.push(this);
        }
      };
      let hidden = false;
      Object.defineProperty(document, "visibilityState", {get: () => (hidden ? "hidden" : "visible")});
      window.__hide = (h) => {
        hidden = h;
        document.dispatchEvent(new Event("visibilitychange"));
      };
    };
    await withTab([], setup, async (page, agent) => {
      assert.equal(await page.evaluate(() => window.__streams.length), 1);
      await page.waitForFunction(() => window.__streams[0].readyState === 1);
      await page.evaluate(() => window.__hide(true));
      assert.equal(await page.evaluate(() => window.__streams[0].readyState), 2);
      // A change while hidden reaches the tab once it is shown again.
      await planMode(agent);
      assert.equal(await page.isVisible("#mode-plan.on"), false);
      await page.evaluate(() => window.__hide(false));
      await page.waitForSelector("#mode-plan.on");
      const urls = await page.evaluate(() => window.__streams.map((s) => s.url));
      assert.equal(urls.length, 2);
      assert.match(urls[1], /api\/events\?since=\d+$/);
    });
  });
});

// The page's own stream, as on a browser without shared workers.
const noSharedWorker = () => { delete window.SharedWorker; };

describe("the status line follows the turn", () => {
  for (const [mode, setup] of [["shared stream", null], ["own stream", noSharedWorker]]) {
    test("after three fast regenerations it reads 就绪 (" + mode + ")", async () => {
      rig.srv.setScript({chat: [1, 2, 3, 4].map((n) => sse.reply([sse.text("answer " + n)]))});
      await withTab([], setup, async (page, agent) => {
        await sendPrompt(page, "ask once");
        await page.waitForSelector(".msg.assistant >> text=answer 1");
        await untilIdle(agent);
        await readyWithin(page, 1000);
        for (const n of [2, 3, 4]) {
          await page.click(".msg.assistant .msg-actions >> text=重新生成");
          await page.waitForSelector(".msg.assistant >> text=answer " + n);
          await untilIdle(agent);
          await readyWithin(page, 1000);
        }
      });
    });

    test("after a fast approval it reads 就绪 (" + mode + ")", async () => {
      const turns = [1, 2, 3];
      rig.srv.setScript({chat: turns.flatMap((n) => [
        sse.reply([sse.call(0, "c" + n, "run_shell", {command: "echo " + n})], "tool_calls"),
        sse.reply([sse.text("approved " + n)])])});
      await withTab(["--approval", "ask"], setup, async (page, agent) => {
        for (const n of turns) {
          await sendPrompt(page, "run " + n);
          await page.waitForSelector("#gate:not([hidden])");
          await page.click("text=允许一次  (1)");
          await page.waitForSelector(".msg.assistant >> text=approved " + n);
          await untilIdle(agent);
          await readyWithin(page, 1000);
        }
      });
    });
  }

  test("an undo that skips a step not made by this program says so", async () => {
    await withTab([], null, async (page, agent) => {
      const session = (await state(agent)).session;
      fs.mkdirSync(path.join(agent.ws, ".agent", "undo", session, "t4"), {recursive: true});
      await sendPrompt(page, "/undo");
      await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("撤销失败"));
      assert.equal(await page.textContent("#status"),
        "撤销失败：skipped step t4 (not made by this program) · 没有可以撤销的写入");
    }, /status of 409 \(Conflict\)/);
  });
});
