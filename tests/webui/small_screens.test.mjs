// The page on phone, tablet and desktop widths: every top-bar control inside
// the viewport and clickable, the drawers and the menu reachable; and the
// status line of a page loaded while a turn runs.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {after, before, describe, test} from "node:test";

import {Agent, ModelServer, browser, sse, tempDir} from "./rig.mjs";

let srv;
let br;
let agent;

before(async () => {
  srv = new ModelServer({});
  await srv.ready;
  br = await browser();
  agent = new Agent(srv.url("/v1"));
  await agent.ready;
});

after(async () => {
  if (agent) await agent.stop();
  if (br) await br.close();
  if (srv) srv.stop();
});

async function openAt(width, height) {
  const page = await br.ctx.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.setViewportSize({width, height});
  await page.goto(agent.url);
  await page.waitForFunction(() => document.getElementById("model-label").textContent.includes("zz-test-model"));
  return {page, problems};
}

const TOPBAR = ["rail-toggle", "drawer-btn", "model-chip", "mode-build", "mode-plan", "approval-chip", "theme-btn",
  "panel-toggle", "menu-btn"];

// The box of an element and whether a tap at its centre lands on it.
function box(page, id) {
  return page.evaluate((id) => {
    const e = document.getElementById(id);
    const r = e.getBoundingClientRect();
    const shown = e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return {shown, left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height,
      hit: !!hit && e.contains(hit)};
  }, id);
}

function inside(b, width, height) {
  return b.width > 0 && b.left >= 0 && b.right <= width + 0.5 && b.top >= 0 && b.bottom <= height + 0.5;
}

describe("the page on small screens", () => {
  for (const [width, height] of [[320, 640], [390, 844], [600, 900], [1440, 900]]) {
    test(`at ${width} px every top-bar control is reachable and the drawers and the menu open`, async () => {
      const {page, problems} = await openAt(width, height);
      const narrow = width <= 900;
      const shown = [];
      for (const id of TOPBAR) {
        const b = await box(page, id);
        if (!b.shown) continue;
        shown.push(id);
        assert.ok(inside(b, width, height), `${id} lies outside the ${width} px viewport: ${JSON.stringify(b)}`);
        assert.ok(b.width >= 24 && b.height >= 24, `${id} is too small to tap: ${JSON.stringify(b)}`);
        assert.ok(b.hit, `a tap on ${id} lands on something else`);
        await page.locator("#" + id).click({trial: true, timeout: 3000});
      }
      const want = TOPBAR.filter((id) => id !== (narrow ? "rail-toggle" : "drawer-btn"));
      assert.deepEqual(shown, want);
      // Nothing overflows sideways, and the conversation and the composer
      // keep the whole width on a phone.
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), width);
      const bar = await page.evaluate(() => {
        const t = document.getElementById("topbar");
        return [t.scrollWidth, t.clientWidth];
      });
      assert.ok(bar[0] <= bar[1], `the top bar is clipped: ${bar}`);
      if (width < 720) {
        for (const id of ["scroller", "composer"]) {
          const b = await box(page, id);
          assert.ok(b.left <= 0.5 && b.right >= width - 0.5, `${id} does not span the width: ${JSON.stringify(b)}`);
        }
      }

      // The session rail and the run panel.
      for (const [side, opener] of [["rail", narrow ? "drawer-btn" : "rail-toggle"], ["panel", "panel-toggle"]]) {
        if (narrow) {
          await page.click("#" + opener);
          await page.waitForFunction((side) => {
            const r = document.getElementById(side).getBoundingClientRect();
            return r.left >= 0 && r.right <= innerWidth && r.width > 0;
          }, side);
          const b = await box(page, side);
          assert.ok(b.hit, `the ${side} drawer is covered`);
          assert.equal(await page.isVisible("#backdrop"), true);
          // A strip of backdrop wide enough for a finger stays beside the
          // drawer, and a tap on it closes the drawer.
          const strip = side === "rail" ? width - b.right : b.left;
          assert.ok(strip >= 44, `only ${strip} px left beside the ${side} drawer`);
          await page.mouse.click(side === "rail" ? width - strip / 2 : strip / 2, height / 2);
          await page.waitForFunction((side) => {
            const r = document.getElementById(side).getBoundingClientRect();
            return r.right <= 0 || r.left >= innerWidth;
          }, side);
          assert.equal(await page.isVisible("#backdrop"), false);
        } else {
          // Columns: collapsed and opened again (the state is stored).
          for (const open of [false, true]) {
            await page.click("#" + opener);
            await page.waitForFunction(([side, open]) => {
              const r = document.getElementById(side).getBoundingClientRect();
              const within = r.left >= 0 && r.right <= innerWidth;
              return open ? within : !within;
            }, [side, open]);
          }
        }
      }
      if (narrow) {
        // The panel drawer shows the run cards.
        await page.click("#panel-toggle");
        await page.waitForFunction(() => {
          const r = document.getElementById("panel").getBoundingClientRect();
          return r.left >= 0 && r.right <= innerWidth;
        });
        const card = await box(page, "todo");
        assert.ok(inside(card, width, height), "the task list is out of reach");
        await page.mouse.click(4, height / 2);
        await page.waitForSelector("#backdrop", {state: "hidden"});
      }

      // The menu, down to its last row.
      await page.click("#menu-btn");
      await page.waitForSelector("#popover:not([hidden])");
      assert.ok(inside(await box(page, "popover"), width, height), "the menu does not fit");
      for (const title of ["导出 Markdown", "重新生成上一轮", "思考过程默认展开", "退出服务"]) {
        const row = page.locator("#popover .pop-row", {hasText: title});
        await row.scrollIntoViewIfNeeded();
        await row.click({trial: true, timeout: 3000});
      }
      await page.keyboard.press("Escape");
      await page.waitForSelector("#popover", {state: "hidden"});

      // The theme button acts (and is put back).
      const theme = await page.evaluate(() => document.documentElement.getAttribute("data-theme"));
      await page.click("#theme-btn");
      assert.notEqual(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), theme);
      await page.click("#theme-btn");
      assert.deepEqual(problems, []);
      await page.close();
    });
  }

  test("a page loaded while a turn runs shows the turn's status, not 就绪", async () => {
    const dir = tempDir("kiv-gate-");
    const gate = path.join(dir, "go");
    srv.setScript({chat: [{events: [sse.text("working\n\n"), {wait_for_file: gate}, sse.text("done"),
      {data: {choices: [{index: 0, delta: {}, finish_reason: "stop"}]}}, {data: "[DONE]"}]}]});
    const {page, problems} = await openAt(390, 844);
    try {
      await page.fill("#input", "slow one");
      await page.press("#input", "Enter");
      await page.waitForSelector(".msg.assistant >> text=working");
      await page.reload();
      await page.waitForFunction(() => document.getElementById("model-label").textContent.includes("zz-test-model"));
      await page.waitForSelector("#stop-btn:not([hidden])");
      // No status event comes until the model goes on, so only the snapshot can set it.
      await page.waitForTimeout(300);
      assert.equal(await page.textContent("#status"), "调用模型 · 第 1 步…");
      fs.writeFileSync(gate, "");
      await page.waitForSelector(".msg.assistant >> text=done");
      await page.waitForFunction(() => document.getElementById("status").textContent === "就绪");
      assert.deepEqual(problems, []);
    } finally {
      fs.writeFileSync(gate, "");
      await page.close();
      fs.rmSync(dir, {recursive: true, force: true});
    }
  });
});
