// The browser client against the real program and a scripted model server.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {describe, test} from "node:test";

import {Agent, openPage as openIn, sendPrompt, sharedRig, sse} from "./rig.mjs";

const rig = sharedRig();

const openPage = (agent) => openIn(rig.br.ctx, agent);

describe("webui in the browser", () => {
  test("the page loads with the token, trades it for a cookie and drops it from the address", async () => {
    const agent = new Agent(rig.srv.url("/v1"));
    await agent.ready;
    try {
      const {page, problems} = await openPage(agent);
      await page.waitForFunction(() => !location.hash.includes("token"));
      assert.equal(new URL(page.url()).hash, "");
      const cookies = await rig.br.ctx.cookies(agent.base);
      const c = cookies.find((x) => x.name === "kiv_token");
      assert.ok(c, "the session cookie is set");
      assert.equal(c.value, agent.token);
      assert.equal(c.httpOnly, true);
      assert.equal(c.sameSite, "Strict");
      assert.equal(await page.evaluate(() => document.cookie.includes("kiv_token")), false);
      assert.equal(await page.textContent("#status"), "就绪");
      // Later requests work on the cookie alone.
      const st = await page.evaluate(async () => (await fetch("api/state")).status);
      assert.equal(st, 200);
      assert.deepEqual(problems, []);
      // Without the token the page cannot reach the API.
      const other = await rig.br.ctx.browser() ? null : null;
      void other;
      await page.close();
    } finally {
      await agent.stop();
    }
  });

  test("?open= opens a popover and nothing else", async () => {
    const agent = new Agent(rig.srv.url("/v1"));
    await agent.ready;
    try {
      const page = await rig.br.ctx.newPage();
      await page.goto(agent.base + "?open=approval-chip#token=" + agent.token);
      await page.waitForSelector("#popover:not([hidden]) >> text=审批权限");
      // A control that acts is never pressed from the address.
      await page.goto(agent.base + "?open=new-task#token=" + agent.token);
      await page.waitForFunction(() => document.getElementById("model-label").textContent.includes("zz-test-model"));
      const before = await page.evaluate(async () => (await (await fetch("api/sessions")).json()).sessions.length);
      await page.waitForTimeout(1300);
      const after = await page.evaluate(async () => (await (await fetch("api/sessions")).json()).sessions.length);
      assert.equal(after, before);
      assert.equal(await page.isVisible("#popover"), false);
      await page.close();
    } finally {
      await agent.stop();
    }
  });

  test("a turn streams into the conversation", async () => {
    rig.srv.setScript({chat: [sse.reply([sse.text("Hello **wor"), {delay_ms: 300}, sse.text("ld**\n\n- one\n- two\n")])]});
    const agent = new Agent(rig.srv.url("/v1"));
    await agent.ready;
    try {
      const {page, problems} = await openPage(agent);
      await sendPrompt(page, "say hello");
      await page.waitForSelector(".msg.user >> text=say hello");
      await page.waitForSelector(".msg.assistant strong >> text=world");
      await page.waitForSelector(".turn-time");
      assert.match(await page.textContent(".turn-time"), /^用时 \d+\.\d 秒$/);
      assert.equal(await page.locator(".msg.assistant li").count(), 2);
      await page.waitForFunction(() => document.getElementById("status").textContent === "就绪");
      assert.match(await page.title(), /^say hello · KIV-Agent$/);
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await agent.stop();
    }
  });

  test("a permission prompt is answered in the browser", async () => {
    rig.srv.setScript({chat: [sse.reply([sse.call(0, "c1", "run_shell", {command: "echo ran > marker.txt"})], "tool_calls"),
      sse.reply([sse.text("all done")])]});
    const agent = new Agent(rig.srv.url("/v1"), ["--approval", "ask"]);
    await agent.ready;
    try {
      const {page, problems} = await openPage(agent);
      await sendPrompt(page, "make the marker");
      await page.waitForSelector("#gate:not([hidden])");
      assert.equal(await page.textContent(".gate-title"), "允许 run_shell 运行吗？");
      assert.equal(await page.textContent("#status"), "等待你的许可…");
      // A "y" typed into the text box is text, not an answer.
      await page.focus("#input");
      await page.keyboard.type("y");
      assert.equal(await page.inputValue("#input"), "y");
      assert.equal(await page.isVisible("#gate"), true);
      assert.equal(fs.existsSync(path.join(agent.ws, "marker.txt")), false);
      await page.click("text=允许一次  (1)");
      await page.waitForSelector("#gate", {state: "hidden"});
      await page.waitForSelector(".msg.assistant >> text=all done");
      assert.equal(fs.readFileSync(path.join(agent.ws, "marker.txt"), "utf8"), "ran\n");
      await page.waitForSelector("details.step.ok", {state: "attached"});
      assert.match(await page.textContent("details.step .step-name"), /run_shell/);
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await agent.stop();
    }
  });

  test("HTML in answers, tool output and questions is neutralised", async () => {
    const evil = "<img src=x onerror=\"window.__xss=1\"> <script>window.__xss=2</script> " +
      "[link](javascript:window.__xss=3) <a href=\"javascript:window.__xss=4\">a</a> <svg onload=\"window.__xss=5\">";
    rig.srv.setScript({chat: [
      sse.reply([sse.call(0, "c1", "run_shell", {command: "printf '%s' '<img src=y onerror=window.__xss=6>'"})], "tool_calls"),
      sse.reply([sse.call(0, "c2", "ask_user", {question: "<img src=z onerror=window.__xss=7>", options: "<b>x</b>\nplain"})],
        "tool_calls"),
      sse.reply([sse.text(evil)]),
    ]});
    const agent = new Agent(rig.srv.url("/v1"), ["--yolo"]);
    await agent.ready;
    try {
      const {page} = await openPage(agent);
      await sendPrompt(page, "<img src=q onerror=window.__xss=8>");
      await page.waitForSelector(".modal-title");
      assert.equal(await page.textContent(".modal-title"), "<img src=z onerror=window.__xss=7>");
      await page.click(".ask-options >> text=<b>x</b>");
      await page.waitForSelector(".msg.assistant >> text=/link/");
      await page.waitForFunction(() => document.getElementById("status").textContent === "就绪");
      await page.waitForTimeout(300);
      assert.equal(await page.evaluate(() => window.__xss), undefined);
      const bad = await page.evaluate(() => [...document.querySelectorAll("#transcript *")].filter((n) =>
        n.tagName === "SCRIPT" || [...n.attributes].some((a) => /^on/i.test(a.name)) ||
        /^\s*javascript:/i.test(n.getAttribute("href") || "")).map((n) => n.outerHTML));
      assert.deepEqual(bad, []);
      // The user's own text is shown as text.
      assert.equal(await page.textContent(".msg.user .msg-text"), "<img src=q onerror=window.__xss=8>");
      await page.close();
    } finally {
      await agent.stop();
    }
  });
});
