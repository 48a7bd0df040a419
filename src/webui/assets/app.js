// KIV-Agent browser client: one page, no libraries. Server HTML is inserted
// only for the live answer and the history's "html" member; every other text
// goes in as text.
(function () {
"use strict";

// ---------- small helpers

const $ = (id) => document.getElementById(id);
const SVGNS = "http://www.w3.org/2000/svg";

function icon(name) {
  if (!/^i-[a-z0-9-]+$/.test(name) || !document.getElementById(name)) {
    const s = document.createElement("span");
    s.textContent = name;
    return s;
  }
  const svg = document.createElementNS(SVGNS, "svg");
  svg.setAttribute("class", "icon");
  svg.setAttribute("aria-hidden", "true");
  const use = document.createElementNS(SVGNS, "use");
  use.setAttribute("href", "#" + name);
  svg.appendChild(use);
  return svg;
}

// el("div", {class: "x", text: "y", title: "z", onclick: fn}, child...)
function el(tag, attrs, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "text") e.textContent = v;
    else if (k === "class") e.className = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else if (k === "icon") e.appendChild(icon(v));
    else e.setAttribute(k, v === true ? "" : String(v));
  }
  for (const k of kids) {
    if (k === null || k === undefined || k === false) continue;
    e.appendChild(typeof k === "string" ? document.createTextNode(k) : k);
  }
  return e;
}

function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
}

function store(k, v) {
  try {
    if (v === undefined) return localStorage.getItem(k);
    localStorage.setItem(k, v);
  } catch (e) { return null; }
  return v;
}

function fmtInt(n) {
  return Number(n || 0).toLocaleString("en-US");
}

function translate(table, text) {
  if (typeof text !== "string") return text;
  for (const [re, out] of table) {
    const m = text.match(re);
    if (m) return typeof out === "function" ? out(m) : out;
  }
  return text;
}

// ---------- translation tables

const ERR_ZH = [
  [/^busy: wait for the running turn/, "正在运行，等这一轮结束再试"],
  [/^a turn is already running/, "已经有一轮在运行"],
  [/^another change is running/, "另一项修改正在进行，稍后再试"],
  [/^nothing to undo/, "没有可以撤销的写入"],
  [/^nothing to retry/, "没有可以重试的消息"],
  [/^cannot reset the rules/, "清除许可规则失败"],
  [/^expected a JSON object/, "请求格式不对"],
  [/^cannot set the title/, "标题保存失败"],
  [/^cannot delete the session/, "删除会话失败"],
  [/^cannot start a session/, "无法新建会话"],
  [/^no such session/, "找不到这个会话"],
  [/^no such permission request/, "这个许可请求已经结束"],
  [/^no such question/, "这个问题已经结束"],
  [/^(unauthorized|forbidden)/i, "没有权限：请带上 token 打开页面"],
  [/^out of memory/, "服务器内存不足"],
  [/^path is required/, "需要填写路径"],
  [/^empty body/, "内容为空"],
  [/^no such skill/, "没有这个 skill（/skills 查看全部）"],
  [/^cannot save the settings/, "设置保存失败"],
  [/^nothing to compact/, "没有可以压缩的内容"],
  [/^compact llm: (.*)/s, (m) => "压缩时模型请求失败：" + m[1]],
  [/^compact produced empty summary/, "压缩失败：模型给了空摘要"],
  [/^no such directory: (.*)/s, (m) => "目录不存在：" + m[1]],
  [/^cannot use as a workspace: (.*)/s, (m) => "不能用作工作目录：" + m[1]],
  [/^at most (\d+) images per message/, (m) => "每条消息最多 " + m[1] + " 张图"],
  [/^the images already picked fill (\d+) MB/, (m) => "图片加起来超过 " + m[1] + " MB"],
  [/^the images together exceed (\d+) MB/, (m) => "图片加起来超过 " + m[1] + " MB"],
  [/^HTTP (\d+): the API key was rejected/, (m) => "API key 被拒绝（HTTP " + m[1] + "）"],
  [/^not found$/, "服务端没有这个接口：页面和程序版本不一致，刷新页面试试"],
];

const STATUS_ZH = [
  [/^calling model \(step (\d+)\)/, (m) => "调用模型 · 第 " + m[1] + " 步…"],
  [/^final answer pass/, "最后一次作答…"],
  [/^tool round done/, "工具执行完，继续…"],
  [/^contract error/, "模型的工具调用格式不对，让它重发…"],
  [/^empty response/, "模型回了空内容，重试…"],
  [/^output cut off/, "输出被截断，接着往下写…"],
  [/^the model refused images/, "模型不收图片，改发文字说明…"],
  [/^prompt (\d+)K tokens \(budget (\d+)K\)/, (m) => "上下文 " + m[1] + "K 超过预算 " + m[2] + "K，压缩中…"],
  [/^context compacted/, "上下文已压缩"],
  [/^done$/, "完成"],
  [/^blocked by the sandbox/, "被沙箱拦下"],
  [/^rerunning outside the sandbox/, "在沙箱外重跑…"],
  [/^unknown tool/, "模型调用了不存在的工具"],
  [/^skip repeated edit/, "跳过重复的修改"],
  [/^skip duplicate read/, "跳过重复的读取"],
  [/^running reads in parallel/, "并行读取中…"],
];

const HTTP_ZH = {400: "请求被拒绝", 401: "API key 无效或已过期", 402: "余额不足", 403: "没有权限用这个模型",
                 404: "模型或端点不存在", 408: "请求超时", 413: "请求太大", 429: "请求太频繁或额度用完"};

const TURN_ERR_ZH = [
  [/^(llm: )?cancelled/, "已停止"],
  [/^llm: http (\d+)(?::\s*([\s\S]*))?/i, (m) => {
    const n = Number(m[1]);
    const what = HTTP_ZH[n] || (n >= 500 ? "服务端出错" : "出错");
    return "模型请求失败：" + what + "（HTTP " + n + "）" + (m[2] ? "\n" + m[2] : "");
  }],
  [/^llm: curl: ([\s\S]*)/, (m) => "连不上模型服务：" + m[1]],
  [/^llm: api: ([\s\S]*)/, (m) => "模型服务报错：" + m[1]],
  [/^llm: ([\s\S]*)/, (m) => "模型请求失败：" + m[1]],
  [/^(\S+): repeated contract errors/, (m) => "模型连续几次没按 " + m[1] +
    " 协议的格式调用工具，这一轮停了。可以在运行设置里换个工具协议，或换个模型再试。"],
  [/^empty model response/, "模型返回了空内容。"],
  [/^step limit \((\d+)\) reached/, (m) => "这一轮用满了 " + m[1] + " 步上限。说\"继续\"接着做，或在运行设置里调大步数。"],
];

const APPROVAL_ZH = {ask: "每次询问", auto: "自动", yolo: "完全放行"};

const NOTE_ZH = [
  [/^Plan mode is now ON/, "切到计划模式（只读）"],
  [/^Plan mode is now OFF/, "切回构建模式"],
  [/^Approval mode is now (\w+)/, (m) => "审批改为" + (APPROVAL_ZH[m[1]] || m[1])],
  [/^The git branch is now (.*?)\.?$/, (m) => "git 分支变为 " + m[1]],
  [/^Today's date is now (.*?)\.?$/, (m) => "日期变为 " + m[1]],
  [/^The workspace's AGENTS\.md changed/, "AGENTS.md 有改动，已重新读入"],
  [/^The workspace's AGENTS\.md was removed/, "AGENTS.md 已删除"],
];

const APPROVALS = [
  {id: "ask", title: "每次询问", desc: "动文件或跑命令之前都要你点一下", icon: "i-shield"},
  {id: "auto", title: "自动", desc: "直接执行，只有危险命令才问你", icon: "i-bolt"},
  {id: "yolo", title: "完全放行", desc: "不再询问，风险自负", icon: "i-alert", danger: true},
];

const EFFORTS = [
  {id: "low", title: "低", desc: "最快，适合小改动", icon: "i-lv1"},
  {id: "medium", title: "中", desc: "默认平衡", icon: "i-lv2"},
  {id: "high", title: "高", desc: "多想一点，慢一些", icon: "i-lv3"},
  {id: "max", title: "极高", desc: "最慢最贵，难题再用", icon: "i-lv4"},
];

const KEYS_HELP = [
  ["Enter", "发送"], ["Shift+Enter", "换行"], ["/", "输入命令：Tab 补全，↑↓ 选择，Enter 执行"],
  ["Ctrl+P", "命令面板"], ["Ctrl+K", "会话列表"], ["Shift+Tab", "切换审批：每次询问 → 自动 → 完全放行"],
  ["Esc", "关闭弹窗 / 取消编辑 / 停止当前一轮"], ["Ctrl+B · Ctrl+J", "收起或展开左栏 · 右栏"],
  ["y · n · 1-4", "回答许可请求（焦点不在输入框时）"], ["F1 · ?", "这个帮助"],
];

const PERM_ZH = {read: "只读", write: "写文件", shell: "命令", net: "联网", ask: "提问", meta: "内部"};
const MCP_ZH = {starting: "启动中", ready: "就绪", failed: "失败", exited: "已退出", off: "未启动"};
const RUN_ZH = {done: "完成", error: "出错", cancelled: "已取消", running: "运行中"};
const GIT_ST = {M: "修改", A: "新增", D: "删除", R: "重命名", C: "复制", U: "冲突", T: "类型", "?": "未跟踪", "!": "忽略"};
const GATE_KEYS = [
  {label: "允许一次", key: "1", answer: 1},
  {label: "总是允许这个工具", key: "2", answer: 2},
  {label: "总是允许这个前缀", key: "3", answer: 3},
  {label: "拒绝", key: "4", answer: 0},
];
const PHASE_ZH = {open: "准备中", ready: "待执行", run: "执行中", progress: "进行中", done: "完成"};

// ---------- requests

function errorText(status, body, text, statusText) {
  let msg = body && typeof body === "object" && body.error ? body.error : (text || statusText || "");
  if (!msg && status === 401) return "没有权限：请带上 token 打开页面";
  // A report of several lines (an undo's skipped steps) is translated line by line.
  msg = msg.split("\n").filter((l) => l.trim() !== "").map((l) => translate(ERR_ZH, l)).join(" · ");
  return msg || ("HTTP " + status);
}

// The number of the last event the server had stored when it built a reply;
// undefined when the reply does not say.
function replySeq(r) {
  const v = r.headers.get("X-Kiv-Seq");
  return v === null || v === "" ? undefined : Number(v);
}

async function api(method, path, body, opts) {
  opts = opts || {};
  const init = {method: method, credentials: "same-origin", headers: {}};
  if (opts.raw !== undefined) {
    init.body = opts.raw;
    init.headers["Content-Type"] = opts.type || "application/octet-stream";
  } else if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers["Content-Type"] = "application/json";
  }
  const r = await fetch(path, init);
  const text = await r.text();
  let data;
  if (!text) data = {};
  else {
    try { data = JSON.parse(text); } catch (e) { data = text; }
  }
  if (opts.reply) opts.reply.seq = replySeq(r);
  if (!r.ok) {
    const err = new Error(errorText(r.status, data, typeof data === "string" ? data : "", r.statusText));
    err.status = r.status;
    err.body = data;
    err.seq = replySeq(r);
    throw err;
  }
  return data;
}

// A request whose reply says what it saw: {data, seq}; a refusal throws as
// api does, with the error's seq.
async function apiSeq(method, path, body) {
  const reply = {};
  const data = await api(method, path, body, {reply: reply});
  return {data: data, seq: reply.seq};
}

// ---------- client state

const S = {
  state: {},
  answer: null,        // {node, html}
  process: null,       // {node, body, label, thinking: n, tools: n, current, think}
  steps: new Map(),    // call id -> step line
  lastTurn: {},        // session -> {ms, error, cancelled}
  previews: [],        // {url, name, type}
  files: {},           // path -> {add, del}
  perm: null,
  ask: null,
  busy: false,
  turnStart: 0,
  appliedThinking: null,
  editing: false,
  session: "",
  sessions: [],
  lightbox: {list: [], index: 0},
  models: null,
  completions: {},
  statusSeq: 0,        // the newest event that set the status line
  stateSeq: 0,         // the newest "state" event applied
};

// ---------- toast and status

let toastTimer = 0;
function toast(text, kind) {
  const t = $("toast");
  t.textContent = text;
  t.className = "toast " + (kind || "ok");
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.hidden = true; }, kind === "error" || kind === "warn" ? 6000 : 2500);
}

// The status line follows the events: each event that sets it records its
// number, and a reply's text is shown only when no event newer than what the
// reply saw has set the line since (replies and events travel apart).
let eventSeq = 0;
function setStatus(text) {
  if (eventSeq > S.statusSeq) S.statusSeq = eventSeq;
  $("status").textContent = text;
}

function replyStatus(text, seq) {
  if (seq !== undefined && S.statusSeq > seq) return;
  setStatus(text);
}

// ---------- layout and theme

const narrow = () => window.matchMedia("(max-width: 900px)").matches;

// The rail and the panel: drawers over a backdrop on narrow screens (opening
// one closes the other), else collapsible columns whose state is stored.
function toggleSide(which, force) {
  const r = document.documentElement;
  const other = which === "rail" ? "panel" : "rail";
  if (narrow()) {
    const open = force !== undefined ? force : !r.classList.contains(which + "-open");
    r.classList.toggle(which + "-open", open);
    if (open) r.classList.remove(other + "-open");
    $("backdrop").hidden = !(open || r.classList.contains(other + "-open"));
    return;
  }
  const collapsed = force !== undefined ? !force : !r.classList.contains(which + "-collapsed");
  r.classList.toggle(which + "-collapsed", collapsed);
  store(which === "rail" ? "kiv.side" : "kiv.panel", collapsed ? "0" : "1");
}

const toggleRail = (force) => toggleSide("rail", force);
const togglePanel = (force) => toggleSide("panel", force);

function closeDrawers() {
  document.documentElement.classList.remove("rail-open", "panel-open");
  $("backdrop").hidden = true;
}

function setTheme(theme) {
  document.documentElement.setAttribute("data-theme", theme);
  store("kiv.theme", theme);
  const b = $("theme-btn");
  clear(b);
  b.appendChild(icon(theme === "light" ? "i-sun" : "i-moon"));
}

function toggleTheme() {
  setTheme(document.documentElement.getAttribute("data-theme") === "light" ? "dark" : "light");
}

// ---------- scrolling

function atBottom() {
  const s = $("scroller");
  return s.scrollHeight - s.scrollTop - s.clientHeight <= 60;
}

function scrollBottom() {
  const s = $("scroller");
  s.scrollTop = s.scrollHeight;
  $("jump").hidden = true;
}

function follow(wasBottom) {
  if (wasBottom) scrollBottom();
  else $("jump").hidden = false;
}

// ---------- state snapshot

function approvalOf(id) {
  return APPROVALS.find((a) => a.id === id) || APPROVALS[1];
}

// A snapshot from a reply (seq given) older than a "state" event already
// applied is dropped.
function applyState(st, seq) {
  if (!st || typeof st !== "object") return;
  if (seq !== undefined && S.stateSeq > seq) return;
  if (seq > seenSeq) seenSeq = seq;
  Object.assign(S.state, st);
  const s = S.state;
  const chip = $("model-chip");
  $("model-label").textContent = (s.provider || "-") + " · " + (s.model || "-");
  let tip = (s.provider || "-") + " · " + (s.model || "-") + " · 推理强度 " + (s.effort || "-");
  if (s.key_set === false) tip += " · 还没有 API key";
  chip.title = tip;
  chip.classList.toggle("warn", s.key_set === false);
  const ap = approvalOf(s.approval);
  $("approval-label").textContent = ap.title;
  $("approval-chip").classList.toggle("warn", s.approval === "ask");
  $("approval-chip").classList.toggle("danger", s.approval === "yolo");
  $("mode-build").classList.toggle("on", !s.plan_mode);
  $("mode-plan").classList.toggle("on", !!s.plan_mode);
  $("foot-workspace").textContent = s.workspace || "";
  $("foot-workspace").title = s.workspace || "";
  $("foot-session").textContent = (s.session || "").slice(0, 20);
  $("ctx-tokens").textContent = fmtInt(s.context_tokens) + " tok";
  const u = s.usage || {};
  const hit = u.cached_tokens || 0, miss = u.cache_miss_tokens || 0;
  $("ctx-cache").textContent = hit + miss > 0 ? Math.round(hit * 100 / (hit + miss)) + "%" : "-";
  $("ctx-cache").title = hit + miss > 0 ? fmtInt(hit) + " 命中 / " + fmtInt(miss) + " 未命中" : "还没有缓存数据";
  const cost = $("cost-btn");
  if (u.priced && u.cost) {
    cost.textContent = (u.currency || "") + Number(u.cost).toFixed(4);
    cost.hidden = false;
  } else {
    cost.hidden = true;
  }
  $("usage").textContent = u.requests ? u.requests + " 往返 · " + fmtInt(u.prompt_tokens) + "/" +
    fmtInt(u.completion_tokens) + " tok" : "";
  $("undo-chip").disabled = !s.undo_available;
  S.busy = !!s.status_busy;
  $("stop-btn").hidden = !S.busy;
  updateSend();
  const shown = $("status").textContent;
  if (!S.busy && !S.perm) setStatus("就绪");
  // A page loaded (or reconnected) while a turn runs says what runs, not "就绪".
  else if (S.busy && !S.perm && (shown === "就绪" || shown === "连接中断，重连中…"))
    setStatus(s.status_text ? translate(STATUS_ZH, s.status_text) : "处理中…");
  drawPending();
  drawTodo(s.todo || "");
  if (S.appliedThinking !== !!s.show_thinking) {
    S.appliedThinking = !!s.show_thinking;
    for (const d of document.querySelectorAll("details.process, details.think")) d.open = S.appliedThinking;
  }
  if (s.session && s.session !== S.session) S.session = s.session;
  markCurrentSession();
}

// ---------- transcript blocks

function transcript() {
  return $("transcript");
}

// Live additions slide in; a redrawn history appears at once.
function entering(node) {
  if (!S.loadingHistory) node.classList.add("enter");
  return node;
}

function showEmpty() {
  $("empty").hidden = transcript().children.length > 0;
}

function copyButton(getText) {
  return el("button", {class: "icon-btn small copy", title: "复制", icon: "i-copy", onclick: async () => {
    try {
      await navigator.clipboard.writeText(getText());
      toast("已复制");
    } catch (e) {
      toast("浏览器不允许写剪贴板", "error");
    }
  }});
}

function closeProcess() {
  if (S.process) {
    S.process.current = "";
    processLabel(S.process);
    S.process.node.classList.remove("running");
  }
  S.process = null;
}

function closeAnswer() {
  S.answer = null;
}

function processLabel(p) {
  const parts = [];
  if (p.thinking) parts.push(p.thinking === 1 ? "已思考" : "思考 " + p.thinking + " 次");
  if (p.tools) parts.push("工具 " + p.tools + " 次");
  const counts = parts.join(" · ");
  p.label.textContent = p.current ? p.current : (counts || "过程");
  p.counts.textContent = p.current && counts ? counts : "";
}

function openProcess() {
  if (S.process) return S.process;
  closeAnswer();
  const label = el("span", {class: "process-label"});
  const counts = el("span", {class: "dim process-counts"});
  const summary = el("summary", {}, el("span", {class: "chev", icon: "i-chevron"}), label, counts);
  const body = el("div", {class: "process-body"});
  const node = el("details", {class: "process"}, summary, body);
  node.open = !!S.state.show_thinking;
  transcript().appendChild(node);
  S.process = {node, body, label, counts, thinking: 0, tools: 0, current: "", think: null};
  processLabel(S.process);
  showEmpty();
  return S.process;
}

function addThinking(text, live) {
  const p = openProcess();
  if (!p.think || !live) {
    const preview = el("span", {class: "think-preview"});
    const pre = el("div", {class: "think-text"});
    const node = el("details", {class: "think"}, el("summary", {}, el("span", {class: "chev", icon: "i-chevron"}),
      preview), pre);
    node.open = live ? !!S.state.show_thinking : false;
    p.body.appendChild(node);
    p.think = {node, preview, pre, text: "", fixed: false};
    p.thinking++;
  }
  const t = p.think;
  t.text += text;
  t.pre.textContent = t.text;
  if (!t.fixed) {
    const lines = t.text.split("\n");
    const first = lines.find((l) => l.trim() !== "") || "";
    t.preview.textContent = first.slice(0, 200);
    if (lines.length > 1 && first && lines.indexOf(first) < lines.length - 1) t.fixed = true;
  }
  if (live) {
    p.current = "正在思考…";
    p.node.classList.add("running");
  }
  processLabel(p);
  if (!live) p.think = null;
}

function argLine(args) {
  if (!args || typeof args !== "object") return "";
  return Object.values(args).map((v) => typeof v === "string" ? v : JSON.stringify(v)).join(" ");
}

function stepLine(id, name, args) {
  let s = id ? S.steps.get(id) : null;
  if (s) return s;
  const p = openProcess();
  const nameEl = el("span", {class: "step-name", text: name || "tool"});
  const argsEl = el("span", {class: "step-args dim"});
  const phaseEl = el("span", {class: "step-phase"});
  const body = el("pre", {class: "step-body"});
  const node = el("details", {class: "step"}, el("summary", {}, el("span", {class: "chev", icon: "i-chevron"}),
    nameEl, argsEl, phaseEl), body);
  node.open = store("kiv.details") === "1";
  p.body.appendChild(node);
  p.tools++;
  processLabel(p);
  s = {node, nameEl, argsEl, phaseEl, body, args: args || {}, line: argLine(args), t0: Date.now(), name: name};
  argsEl.textContent = s.line;
  if (id) S.steps.set(id, s);
  return s;
}

function setPhase(s, phase) {
  s.phaseEl.textContent = PHASE_ZH[phase] || phase;
  s.node.classList.remove("failed", "ok");
  if (phase === "done") {
    s.phaseEl.textContent = "完成 · " + ((Date.now() - s.t0) / 1000).toFixed(1) + "s";
    s.node.classList.add("ok");
  }
}

function fillResult(s, r) {
  const exit = Number(r.exit || 0);
  s.phaseEl.textContent = exit !== 0 ? "失败 exit=" + exit : "完成";
  s.node.classList.toggle("failed", exit !== 0);
  s.node.classList.toggle("ok", exit === 0);
  let out = typeof r.out === "string" ? r.out : (r.content || "");
  if (r.truncated) out += "\n… (截断)";
  s.body.textContent = (s.line ? s.line + "\n\n" : "") + out;
}

function addUser(text, images) {
  closeProcess();
  closeAnswer();
  S.steps = new Map();
  const bubble = el("div", {class: "msg user"});
  if (images && images.length) {
    const strip = el("div", {class: "msg-images"});
    images.forEach((im, i) => {
      strip.appendChild(el("img", {src: im.url, alt: im.name || "", onclick: () => openLightbox(images, i)}));
    });
    bubble.appendChild(strip);
  }
  bubble.appendChild(el("div", {class: "msg-text", text: text}));
  bubble.appendChild(el("div", {class: "msg-actions"}, copyButton(() => text)));
  bubble.dataset.text = text;
  transcript().appendChild(entering(bubble));
  showEmpty();
  return bubble;
}

function answerBlock() {
  if (S.answer) return S.answer;
  closeProcess();
  const body = el("div", {class: "md"});
  const node = el("div", {class: "msg assistant"}, body);
  const a = {node, body, html: ""};
  node.appendChild(el("div", {class: "msg-actions"}, copyButton(() => body.innerText)));
  transcript().appendChild(entering(node));
  S.answer = a;
  showEmpty();
  return a;
}

// The only places server HTML is inserted: the live answer and history "html".
function setAnswerHtml(a, html) {
  a.html = html;
  a.body.innerHTML = html;
}

function addAnswerText(text) {
  const a = answerBlock();
  a.body.textContent = text;
  S.answer = null;
  return a;
}

function addNote(text, title) {
  closeProcess();
  closeAnswer();
  const n = el("div", {class: "note", text: text, title: title || text});
  transcript().appendChild(n);
  showEmpty();
  return n;
}

function addError(text) {
  closeProcess();
  closeAnswer();
  const n = el("div", {class: "msg error", text: text});
  transcript().appendChild(n);
  showEmpty();
  return n;
}

function noteText(content) {
  const lines = (content || "").split("\n").filter((l) => l.startsWith("[kiv]"));
  if (!lines.length) return (content || "").split("\n")[0];
  return lines.map((l) => translate(NOTE_ZH, l.replace(/^\[kiv\]\s*/, ""))).join(" · ");
}

function fmtDuration(ms) {
  const secs = ms / 1000;
  if (secs < 60) return secs.toFixed(1) + " 秒";
  const total = Math.round(secs);
  return Math.floor(total / 60) + " 分 " + (total % 60) + " 秒";
}

// ---------- history

function attachUrl(rel) {
  return "api/attach/" + encodeURIComponent(rel);
}

let loadSeq = 0;
async function loadSession() {
  const mine = ++loadSeq;
  let data;
  try {
    data = await api("GET", "api/session");
  } catch (e) {
    setStatus("读取会话失败：" + e.message);
    return;
  }
  if (mine !== loadSeq) return;
  const wasBottom = true;
  clear(transcript());
  S.process = null;
  S.answer = null;
  S.steps = new Map();
  S.loadingHistory = true;
  let lastPrompt = null, lastPromptText = "", lastAnswer = null, lastAnswerAfterPrompt = false;
  for (const m of data.messages || []) {
    if (m.role === "system") continue;
    if (m.note) {
      addNote(noteText(m.content), m.content);
      continue;
    }
    if (m.tool_result) {
      const s = stepLine(m.tool_call_id, m.tool_name, null);
      fillResult(s, m);
      continue;
    }
    if (m.role === "user") {
      const images = (m.attach || []).map((a) => ({url: attachUrl(a.rel), name: a.name}));
      const text = typeof m.text === "string" ? m.text : (m.content || "");
      lastPrompt = addUser(text, images);
      lastPromptText = text;
      lastAnswer = null;
      lastAnswerAfterPrompt = false;
      continue;
    }
    if (m.role === "assistant") {
      if (m.reasoning) addThinking(m.reasoning, false);
      const text = typeof m.text === "string" ? m.text : (m.content || "");
      if (text.trim() !== "") {
        const a = answerBlock();
        if (typeof m.html === "string") setAnswerHtml(a, m.html);
        else a.body.textContent = text;
        S.answer = null;
        lastAnswer = a;
        lastAnswerAfterPrompt = !!lastPrompt;
      }
      for (const c of m.calls || []) {
        const s = stepLine(c.id, c.name, c.args);
        if (!s.phaseEl.textContent) setPhase(s, "ready");
      }
    }
  }
  closeProcess();
  S.loadingHistory = false;
  if (lastPrompt) {
    const acts = lastPrompt.querySelector(".msg-actions");
    acts.appendChild(el("button", {class: "chip small", icon: "i-edit", text: "编辑重发", onclick: () => startEdit()}));
  }
  if (lastAnswer && lastAnswerAfterPrompt) {
    lastAnswer.node.querySelector(".msg-actions").appendChild(
      el("button", {class: "chip small", icon: "i-retry", text: "重新生成", onclick: () => retry()}));
  }
  const last = S.lastTurn[S.state.session];
  if (last && last.ms) transcript().appendChild(el("div", {class: "turn-time dim", text: "用时 " + fmtDuration(last.ms)}));
  if (last && last.error) {
    if (last.cancelled) addNote("已停止");
    else addError(last.error);
  }
  for (const n of transcript().querySelectorAll(".enter")) n.classList.remove("enter");
  showEmpty();
  const prompt = lastPromptText ? lastPromptText.slice(0, 40) + " · " : "";
  document.title = prompt + "KIV-Agent";
  if (wasBottom) scrollBottom();
}

// ---------- event stream

function markStart() {
  S.sawActivity = true;
  if (!S.turnStart) S.turnStart = Date.now();
}

const handlers = {
  state(d) {
    if (Number(d.seq) > S.stateSeq) S.stateSeq = Number(d.seq);
    applyState(d);
  },
  status(d) {
    markStart();
    setStatus(translate(STATUS_ZH, d.message || ""));
  },
  assistant_html(d) {
    markStart();
    const wasBottom = atBottom();
    const a = answerBlock();
    setAnswerHtml(a, a.html + (d.text || ""));
    follow(wasBottom);
  },
  think_delta(d) {
    markStart();
    const wasBottom = atBottom();
    addThinking(d.text || "", true);
    follow(wasBottom);
  },
  tool(d) {
    markStart();
    const wasBottom = atBottom();
    const phase = d.phase || "";
    if (!d.id && d.detail && phase !== "progress") {
      follow(wasBottom);
      return;
    }
    const s = stepLine(d.id, d.name, d.args);
    if (d.args && !s.line) {
      s.line = argLine(d.args);
      s.argsEl.textContent = s.line;
    }
    if (phase === "progress" && d.detail) {
      s.phaseEl.textContent = d.detail;
      setStatus(d.detail);
      if (S.process) {
        S.process.current = d.detail;
        processLabel(S.process);
      }
    } else {
      if (d.detail && !s.line) {
        s.line = d.detail;
        s.argsEl.textContent = d.detail;
      }
      if (phase === "denied") {
        s.phaseEl.textContent = "已拒绝";
        s.node.classList.add("failed");
      } else {
        setPhase(s, phase);
      }
      if (S.process) {
        S.process.current = phase === "done" || phase === "denied" ? "等待模型…" : "执行 " + (d.name || "tool") + "…";
        S.process.node.classList.add("running");
        processLabel(S.process);
      }
    }
    follow(wasBottom);
  },
  tool_result(d) {
    markStart();
    const s = stepLine(d.id, d.name, d.args);
    fillResult(s, d);
    if (Number(d.exit || 0) === 0) countFileChange(d.name, d.args);
  },
  todo(d) { drawTodo(d.text || ""); },
  session(d) {
    closePopover();
    S.process = null;
    S.answer = null;
    S.steps = new Map();
    S.lastTurn = {};
    loadSession();
    loadSessions();
    closeDrawers();
    if (d.id) setStatus("已切换会话");
  },
  permission(d) { showGate(d); },
  permission_done() { hideGate(); },
  ask_user(d) { showQuestion(d); },
  turn_end(d) {
    const ms = S.turnStart ? Date.now() - S.turnStart : 0;
    const rec = {};
    if (ms) rec.ms = ms;
    if (Number(d.rc) !== 0) {
      const e = d.error || "";
      rec.error = e ? translate(TURN_ERR_ZH, e) : "这一轮没有完成（错误码 " + d.rc + "）";
      rec.cancelled = /cancelled$/.test(e);
    }
    S.lastTurn[S.state.session] = rec;
    S.turnStart = 0;
    closeAnswer();
    closeProcess();
    S.steps = new Map();
    loadSession().then(() => { releasePreviews(); loadSessions(); });
  },
};

// The newest event number this page knows of, from events and snapshots.
let seenSeq = 0;
function dispatch(name, data) {
  try {
    const d = JSON.parse(data);
    eventSeq = Number(d.seq) || 0;
    if (eventSeq > seenSeq) seenSeq = eventSeq;
    try {
      handlers[name](d);
    } finally {
      eventSeq = 0;
    }
  } catch (e) {
    console.error("event " + name, e);
  }
}

let streamBroken = false;
function streamError() {
  streamBroken = true;
  setStatus("连接中断，重连中…");
}

async function streamOpen() {
  if (!streamBroken) return;
  streamBroken = false;
  // A restarted server counts its events from 1 again.
  S.statusSeq = 0;
  S.stateSeq = 0;
  const before = S.state.session;
  try {
    const {data: st, seq} = await apiSeq("GET", "api/state");
    applyState(st, seq);
    if (!S.busy) replyStatus("就绪", seq);
    if (st.session !== before) {
      loadSession();
      loadSessions();
    }
  } catch (e) {
    setStatus(e.message);
  }
}

// The tabs of one browser share one stream (events.js, a shared worker), so
// that their streams do not take every connection the browser opens to the
// server. Without shared workers each tab has its own, closed while the tab
// is hidden and reopened from its last event when it is shown.
function openStream() {
  if (window.SharedWorker) {
    try {
      const worker = new SharedWorker("events.js", {name: "kiv-events"});
      let heard = false;
      worker.onerror = () => { if (!heard) ownStream(); };
      const port = worker.port;
      port.onmessage = (m) => {
        heard = true;
        const msg = m.data || {};
        if (msg.kind === "event" && Object.prototype.hasOwnProperty.call(handlers, msg.name)) dispatch(msg.name, msg.data);
        else if (msg.kind === "error") streamError();
        else if (msg.kind === "open") streamOpen();
      };
      port.start();
      const hello = () => port.postMessage({op: "hello", names: Object.keys(handlers)});
      hello();
      window.addEventListener("pagehide", () => port.postMessage({op: "bye"}));
      // Back from the browser's page cache: events went by meanwhile.
      window.addEventListener("pageshow", (e) => {
        if (!e.persisted) return;
        hello();
        streamBroken = true;
        streamOpen();
      });
      return;
    } catch (e) {
      console.error("shared event stream", e);
    }
  }
  ownStream();
}

let ownSource = null;
let ownStarted = false;
function ownStream() {
  if (ownStarted) return;
  ownStarted = true;
  const connect = (since) => {
    const es = new EventSource("api/events" + (since ? "?since=" + encodeURIComponent(since) : ""));
    ownSource = es;
    for (const name of Object.keys(handlers)) {
      es.addEventListener(name, (ev) => dispatch(name, ev.data));
    }
    es.onerror = () => {
      streamError();
      // The browser would reconnect with the same "since"; resume from the
      // last event seen instead.
      if (since && es.readyState !== EventSource.CLOSED) {
        es.close();
        setTimeout(() => { if (ownSource === es) connect(seenSeq); }, 3000);
      }
    };
    es.onopen = () => streamOpen();
  };
  connect("");
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") {
      if (ownSource) ownSource.close();
      ownSource = null;
    } else if (!ownSource) {
      connect(seenSeq);
    }
  });
}

// ---------- run panel

function drawTodo(text) {
  const box = $("todo");
  clear(box);
  const rows = [];
  for (let line of (text || "").split("\n")) {
    line = line.trim();
    if (!line) continue;
    line = line.replace(/^([-*+]|\d+[.)])\s+/, "");
    let mark = "☐";
    let m;
    if ((m = line.match(/^\[[xX]\]\s*/))) { mark = "☑"; line = line.slice(m[0].length); }
    else if ((m = line.match(/^\[( |>)\]\s*/))) { line = line.slice(m[0].length); }
    if ((m = line.match(/^(✔|✅|\[done\])\s*/i))) { mark = "☑"; line = line.slice(m[0].length); }
    else if ((m = line.match(/^(▶|➡|\[now\]|\[doing\])\s*/i))) { mark = "▣"; line = line.slice(m[0].length); }
    rows.push(el("div", {class: "todo-row" + (mark === "☑" ? " done" : mark === "▣" ? " now" : "")},
      el("span", {class: "todo-mark", text: mark}), el("span", {text: line})));
  }
  if (!rows.length) box.appendChild(el("div", {class: "dim", text: "模型还没有给出任务清单。"}));
  for (const r of rows) box.appendChild(r);
}

function countLines(text) {
  if (typeof text !== "string" || text === "") return 0;
  return text.replace(/\n$/, "").split("\n").length;
}

function countFileChange(name, args) {
  if (!name || !args) return;
  const n = name.toLowerCase();
  const str = (keys) => { for (const k of keys) if (typeof args[k] === "string") return args[k]; return null; };
  let add = 0, del = 0, hit = false;
  if (/patch|diff/.test(n)) {
    const p = str(["patch", "diff", "input"]);
    if (p !== null) {
      hit = true;
      for (const l of p.split("\n")) {
        if (l.startsWith("+++") || l.startsWith("---")) continue;
        if (l.startsWith("+")) add++;
        else if (l.startsWith("-")) del++;
      }
    }
  } else if (/write|create/.test(n)) {
    const c = str(["content"]);
    if (c !== null) { hit = true; add = countLines(c); }
  } else if (/edit|replace|rename/.test(n)) {
    const nw = str(["new_string", "new", "replace", "new_text"]);
    const od = str(["old_string", "old", "find", "old_text"]);
    if (nw !== null || od !== null) { hit = true; add = countLines(nw); del = countLines(od); }
  }
  if (!hit) return;
  const path = str(["path", "file_path", "file", "filename"]) || "补丁";
  const f = S.files[path] || (S.files[path] = {add: 0, del: 0});
  f.add += add;
  f.del += del;
  drawFiles();
}

function drawFiles() {
  const box = $("files");
  clear(box);
  const paths = Object.keys(S.files);
  $("files-count").textContent = String(paths.length);
  if (!paths.length) {
    box.appendChild(el("div", {class: "dim", text: "本轮还没有改动文件。"}));
    return;
  }
  for (const p of paths) {
    const f = S.files[p];
    box.appendChild(el("button", {class: "file-row", onclick: () => openDiff(p === "补丁" ? "" : p)},
      el("span", {class: "ellipsis", text: p}), el("span", {class: "add", text: "+" + f.add}),
      el("span", {class: "del", text: "−" + f.del})));
  }
}

// ---------- permission gate and questions

let gateTimer = 0;
function showGate(d) {
  S.perm = d;
  const g = $("gate");
  clear(g);
  const title = d.sandbox ? "沙箱拦下了这一步，要在沙箱外重跑吗？" : "允许 " + (d.tool || "工具") + " 运行吗？";
  g.appendChild(el("div", {class: "gate-title", text: title}));
  const detail = d.preview || d.detail || "";
  if (detail) g.appendChild(el("pre", {class: "gate-detail", text: detail}));
  const row = el("div", {class: "gate-buttons"});
  for (const k of GATE_KEYS) {
    row.appendChild(el("button", {class: "btn" + (k.answer === 0 ? " danger" : k.answer === 1 ? " primary" : ""),
      text: k.label + "  (" + k.key + ")", onclick: () => answerGate(k.answer)}));
  }
  g.appendChild(row);
  const count = el("span", {class: "dim gate-count"});
  g.appendChild(el("div", {class: "gate-hint dim"}, "焦点不在输入框时，按 y 允许一次，按 n 拒绝；超时未回答会被拒绝。", count));
  let left = Number(d.timeout || S.state.perm_timeout || 600);
  const tick = () => { count.textContent = " " + left + " 秒"; left--; };
  tick();
  clearInterval(gateTimer);
  gateTimer = setInterval(() => { if (left < 0) clearInterval(gateTimer); else tick(); }, 1000);
  g.hidden = false;
  setStatus("等待你的许可…");
}

function hideGate() {
  S.perm = null;
  clearInterval(gateTimer);
  $("gate").hidden = true;
}

async function answerGate(answer) {
  const p = S.perm;
  if (!p) return;
  hideGate();
  try {
    const {seq} = await apiSeq("POST", "api/permission", {id: p.id, answer: answer});
    replyStatus(answer ? "已允许，继续执行…" : "已拒绝", seq);
  } catch (e) {
    replyStatus("回答失败：" + e.message, e.seq);
  }
}

function showQuestion(d) {
  S.ask = d;
  const send = async (text, dismiss) => {
    closeModal(true);
    try {
      await api("POST", "api/ask_user", {id: d.id, text: text, dismiss: !!dismiss});
    } catch (e) {
      toast(e.message, "error");
    }
    S.ask = null;
  };
  const field = el("input", {class: "field", type: "text", placeholder: "自定义回答"});
  const opts = el("div", {class: "ask-options"});
  for (const o of d.options || []) opts.appendChild(el("button", {class: "btn", text: o, onclick: () => send(o, false)}));
  field.addEventListener("keydown", (e) => { if (e.key === "Enter") send(field.value, false); });
  openModal(d.question || "模型想确认一件事", opts,
    el("div", {class: "row"}, field, el("button", {class: "btn primary", text: "回答", onclick: () => send(field.value, false)})),
    el("div", {class: "row end"}, el("button", {class: "btn", text: "忽略", onclick: () => send("", true)})));
  field.focus();
}

// ---------- composer

function input() {
  return $("input");
}

function sizeInput() {
  const t = input();
  t.style.height = "auto";
  t.style.height = Math.min(240, t.scrollHeight) + "px";
}

function updateSend() {
  const text = input().value;
  $("send-btn").disabled = text.trim() === "" || (S.busy && !text.startsWith("/"));
}

function resetTurnLocal() {
  S.sawActivity = false;
  S.files = {};
  drawFiles();
  delete S.lastTurn[S.state.session];
  S.turnStart = Date.now();
}

async function send() {
  const box = input();
  const text = box.value;
  if (text.trim() === "") return;
  if (text.startsWith("/") && !S.editing) {
    if (runCommandText(text)) return;
    return;
  }
  if (S.editing) {
    const t = text;
    leaveEdit();
    box.value = "";
    sizeInput();
    updateSend();
    return retry(t);
  }
  if (S.busy) return;
  box.value = "";
  sizeInput();
  hideSuggest();
  const shown = S.previews.length && S.previews.length === (S.state.pending_images || []).length ? S.previews.slice() : [];
  await sendText(text, shown);
  updateSend();
}

async function retry(text) {
  if (S.busy) return toast("等这一轮结束再重试", "warn");
  const users = transcript().querySelectorAll(".msg.user");
  const last = users[users.length - 1];
  if (!last) return toast("没有可以重试的消息", "warn");
  const prompt = text !== undefined ? text : last.dataset.text;
  while (last.nextSibling) last.nextSibling.remove();
  last.remove();
  addUser(prompt, []);
  scrollBottom();
  resetTurnLocal();
  try {
    const {seq} = await apiSeq("POST", "api/retry", text !== undefined ? {text: text} : {});
    replyStatus(text !== undefined ? "已重发…" : "重新生成中…", seq);
  } catch (e) {
    replyStatus("重试失败：" + e.message, e.seq);
    S.turnStart = 0;
    loadSession();
  }
}

function startEdit() {
  if (S.busy) return toast("等这一轮结束再编辑", "warn");
  const users = transcript().querySelectorAll(".msg.user");
  const last = users[users.length - 1];
  if (!last) return toast("还没有可以编辑的消息", "warn");
  S.editing = true;
  input().value = last.dataset.text || "";
  $("edit-bar").hidden = false;
  sizeInput();
  updateSend();
  input().focus();
}

function leaveEdit() {
  S.editing = false;
  $("edit-bar").hidden = true;
}

// ---------- images

async function upload(file, name) {
  try {
    const buf = await file.arrayBuffer();
    await api("POST", "api/attach?name=" + encodeURIComponent(name || file.name || "pasted.png"), undefined,
      {raw: buf, type: file.type || "application/octet-stream"});
    S.previews.push({url: URL.createObjectURL(file), name: name || file.name || "pasted.png"});
    drawPending();
    if (S.state.sees_images === 0)
      toast((S.state.model || "当前模型") + " 不识图，这张图不会发给模型", "warn");
  } catch (e) {
    toast("上传失败：" + e.message, "error");
  }
}

async function uploadAll(files) {
  for (const f of files) if (f && (f.type || "").startsWith("image/")) await upload(f);
}

function releasePreviews() {
  const pending = (S.state.pending_images || []).length;
  if (pending === 0) {
    for (const p of S.previews) if (!S.lightbox.list.includes(p)) URL.revokeObjectURL(p.url);
    S.previews = [];
    drawPending();
  }
}

async function clearImages() {
  try {
    await api("DELETE", "api/attach");
    S.previews = [];
  } catch (e) {
    toast(e.message, "error");
  }
}

function drawPending() {
  const box = $("pending");
  clear(box);
  const descs = S.state.pending_images || [];
  if (!descs.length) {
    box.hidden = true;
    return;
  }
  box.hidden = false;
  const removeTitle = descs.length > 1 ? "清空全部 " + descs.length + " 张待发图片" : "移除这张图片";
  if (S.previews.length === descs.length) {
    S.previews.forEach((p, i) => {
      box.appendChild(el("div", {class: "thumb"},
        el("img", {src: p.url, alt: p.name, onclick: () => openLightbox(S.previews, i)}),
        el("button", {class: "icon-btn small", title: removeTitle, icon: "i-close", onclick: clearImages})));
    });
  } else {
    for (const d of descs) {
      box.appendChild(el("span", {class: "chip small"}, el("span", {text: d}),
        el("button", {class: "icon-btn small", title: removeTitle, icon: "i-close", onclick: clearImages})));
    }
  }
  if (S.state.sees_images === 0)
    box.appendChild(el("span", {class: "chip small warn", text: (S.state.model || "当前模型") + " 不识图：图片不会发给模型，换个识图模型再发"}));
}

function openLightbox(list, index) {
  S.lightbox = {list: list, index: index};
  $("lightbox").hidden = false;
  showLightbox();
}

function showLightbox() {
  const {list, index} = S.lightbox;
  const item = list[index];
  if (!item) return;
  $("lb-img").src = item.url;
  $("lb-count").textContent = list.length > 1 ? (index + 1) + " / " + list.length : "";
  $("lb-prev").hidden = $("lb-next").hidden = list.length < 2;
}

function lightboxStep(d) {
  const n = S.lightbox.list.length;
  if (!n) return;
  S.lightbox.index = (S.lightbox.index + d + n) % n;
  showLightbox();
}

function closeLightbox() {
  $("lightbox").hidden = true;
  S.lightbox = {list: [], index: 0};
}

// ---------- session rail

async function loadSessions() {
  try {
    const data = await api("GET", "api/sessions");
    S.sessions = data.sessions || [];
    if (data.current) S.currentSession = data.current;
    drawSessions();
  } catch (e) {
    setStatus(e.message);
  }
}

function sessionDate(id) {
  const m = /^(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})/.exec(id || "");
  return m ? m[2] + "/" + m[3] + " " + m[4] + ":" + m[5] : "";
}

function filterSessions(q) {
  q = (q || "").toLowerCase();
  return S.sessions.filter((s) => !q || (s.title || "").toLowerCase().includes(q) || s.id.toLowerCase().includes(q));
}

function drawSessions() {
  const list = $("session-list");
  clear(list);
  const q = $("session-search").value.trim();
  const rows = filterSessions(q).slice(0, q ? 200 : 60);
  if (!rows.length) {
    list.appendChild(el("div", {class: "dim empty-list", text: q ? "没有匹配的会话" : "还没有历史会话"}));
    return;
  }
  for (const s of rows) {
    const row = el("div", {class: "session-row", tabindex: "0", "data-id": s.id},
      el("div", {class: "session-title"}, el("span", {text: s.title || "(空会话)"})),
      el("div", {class: "session-meta dim", text: s.messages + " 条 · " + sessionDate(s.id)}),
      el("button", {class: "icon-btn small more", title: "更多", icon: "i-more", onclick: (e) => {
        e.stopPropagation();
        sessionMenu(s, e.currentTarget);
      }}));
    row.addEventListener("click", () => switchSession(s.id));
    row.addEventListener("keydown", (e) => { if (e.key === "Enter") switchSession(s.id); });
    row.addEventListener("contextmenu", (e) => { e.preventDefault(); sessionMenu(s, row); });
    list.appendChild(row);
  }
  markCurrentSession();
}

function markCurrentSession() {
  for (const r of document.querySelectorAll(".session-row"))
    r.classList.toggle("current", r.dataset.id === S.state.session);
}

async function switchSession(id) {
  if (id === S.state.session) return;
  try {
    await api("POST", "api/sessions/switch", {id: id});
    S.state.session = id;
    await loadSession();
    loadSessions();
    closeDrawers();
  } catch (e) {
    toast(e.message, "error");
  }
}

async function newSession() {
  try {
    await api("POST", "api/sessions/new");
    await loadSession();
    loadSessions();
    closeDrawers();
  } catch (e) {
    toast(e.message, "error");
  }
}

// ---------- popovers and modals

let popoverOwner = null;
let popoverOpened = 0;

function closePopover() {
  $("popover").hidden = true;
  clear($("popover"));
  popoverOwner = null;
}

function popover(anchor, title, ...content) {
  const p = $("popover");
  if (popoverOwner === anchor && !p.hidden) {
    closePopover();
    return null;
  }
  closePopover();
  popoverOwner = anchor;
  popoverOpened = Date.now();
  if (title) p.appendChild(el("div", {class: "pop-title", text: title}));
  for (const c of content) if (c) p.appendChild(c);
  p.hidden = false;
  placePopover(anchor);
  return p;
}

function placePopover(anchor) {
  const p = $("popover");
  const r = anchor.getBoundingClientRect();
  const w = p.offsetWidth, h = p.offsetHeight;
  let top = r.bottom + 8;
  if (top + h > window.innerHeight - 8 && r.top - 8 - h > 8) top = r.top - 8 - h;
  let left = r.left;
  if (left + w > window.innerWidth - 8) left = r.right - w;
  left = Math.max(8, Math.min(left, window.innerWidth - w - 8));
  top = Math.max(8, Math.min(top, window.innerHeight - h - 8));
  p.style.top = top + "px";
  p.style.left = left + "px";
}

// One row of a popover or a list: icon, title, description, check.
function popRow(opts) {
  const row = el("button", {class: "pop-row" + (opts.danger ? " danger" : "") + (opts.dim ? " dim-row" : ""),
    onclick: () => { closePopover(); opts.onpick(); }},
    opts.icon ? icon(opts.icon) : el("span", {class: "icon-pad"}),
    el("span", {class: "pop-text"}, el("span", {class: "pop-row-title", text: opts.title}),
      opts.desc ? el("span", {class: "pop-row-desc dim", text: opts.desc}) : null),
    opts.checked ? el("span", {class: "check", icon: "i-check"}) : null);
  return row;
}

let modalCloser = null;
function openModal(title, ...content) {
  const wrap = $("modal-wrap"), m = $("modal");
  clear(m);
  m.appendChild(el("div", {class: "modal-head"}, el("span", {class: "modal-title", text: title}),
    el("button", {class: "icon-btn", title: "关闭", icon: "i-close", onclick: () => closeModal()})));
  const body = el("div", {class: "modal-body"});
  for (const c of content) if (c) body.appendChild(c);
  m.appendChild(body);
  wrap.hidden = false;
  modalCloser = null;
  return body;
}

function closeModal(answered) {
  $("modal-wrap").hidden = true;
  clear($("modal"));
  if (!answered && S.ask) S.ask = null;
  if (modalCloser) modalCloser();
  modalCloser = null;
}

function modalOpen() {
  return !$("modal-wrap").hidden;
}

// ---------- commands

async function setConfig(body) {
  return api("POST", "api/config", body);
}

async function commandTurn(line, path, body) {
  if (S.busy) return toast("等这一轮结束再试", "warn");
  addUser(line, []);
  scrollBottom();
  resetTurnLocal();
  try {
    const {seq} = await apiSeq("POST", path, body);
    if (!S.perm && !S.sawActivity) replyStatus("已开始…", seq);
  } catch (e) {
    toast(e.message, "error");
    S.turnStart = 0;
    loadSession();
  }
}

const onOff = () => [{value: "on", label: "on"}, {value: "off", label: "off"}];

const COMMANDS = [
  {name: "help", aliases: ["keys"], desc: "快捷键和命令列表", key: "F1", run: () => openHelp()},
  {name: "new", aliases: ["clear"], desc: "新建会话", run: () => newSession()},
  {name: "sessions", desc: "会话列表：搜索、切换、重命名、删除", key: "Ctrl+K", run: () => openSessions()},
  {name: "rename", arg: "[标题]", desc: "重命名当前会话（不带标题打开对话框）", run: async (a) => {
    if (!a) return openRename({id: S.state.session, title: ""});
    try { await api("POST", "api/sessions/rename", {title: a}); toast("已重命名"); loadSessions(); }
    catch (e) { toast(e.message, "error"); }
  }},
  {name: "retry", desc: "重新生成上一轮", run: () => retry()},
  {name: "edit", desc: "编辑最后一句再发", run: () => startEdit()},
  {name: "stop", desc: "停止当前一轮", key: "Esc", run: () => cancelTurn()},
  {name: "undo", desc: "撤销上一次写入", run: () => doUndo()},
  {name: "compact", desc: "把旧消息压成摘要，腾出上下文", run: () => doCompact()},
  {name: "export", desc: "下载当前会话的 Markdown", run: () => doExport()},
  {name: "copy", desc: "复制最后一条回答", run: async () => {
    const a = transcript().querySelectorAll(".msg.assistant .md");
    if (!a.length) return toast("还没有回答", "warn");
    try { await navigator.clipboard.writeText(a[a.length - 1].innerText); toast("已复制最后一条回答"); }
    catch (e) { toast("浏览器不允许写剪贴板", "error"); }
  }},
  {name: "diff", arg: "[文件]", desc: "工作区改动（git status + diff）", run: (a) => openDiff(a)},
  {name: "model", arg: "[模型]", desc: "换模型（不带参数打开列表）", complete: "models", run: async (a) => {
    if (!a) return openModelPopover();
    try { await setConfig({model: a}); toast("模型 → " + a); } catch (e) { toast(e.message, "error"); }
  }},
  {name: "effort", arg: "[low|medium|high|max]", desc: "推理强度", complete: "efforts", run: async (a) => {
    if (!a) return openModelPopover();
    if (!EFFORTS.find((x) => x.id === a)) return toast("推理强度只能是 low / medium / high / max", "warn");
    try {
      const r = await setConfig({effort: a});
      if (r.warning) toast(r.warning, "warn"); else toast("推理强度 → " + a);
    } catch (e) { toast(e.message, "error"); }
  }},
  {name: "provider", arg: "[名字]", desc: "切换提供商（不带参数打开列表）", complete: "providers", run: async (a) => {
    if (!a) return openProviders();
    try {
      const data = await api("GET", "api/providers");
      const p = (data.providers || []).find((x) => x.name.toLowerCase() === a.toLowerCase());
      if (!p) return toast("没有叫 " + a + " 的提供商（/provider 打开列表）", "warn");
      switchProvider(p);
    } catch (e) { toast(e.message, "error"); }
  }},
  {name: "key", desc: "更换当前提供商的 API key", run: () => openKeyDialog(null)},
  {name: "approval", arg: "[ask|auto|yolo]", desc: "审批权限", key: "Shift+Tab", complete: "approvals", run: async (a) => {
    if (!a) return openApprovalPopover();
    const ap = APPROVALS.find((x) => x.id === a);
    if (!ap) return toast("审批模式只能是 ask / auto / yolo", "warn");
    setApproval(ap);
  }},
  {name: "plan", desc: "计划模式：只读，先出方案", run: async () => {
    try { await setConfig({plan_mode: true}); toast("计划模式：只读，先出方案"); } catch (e) { toast(e.message, "error"); }
  }},
  {name: "build", desc: "构建模式：可以改文件", run: async () => {
    try { await setConfig({plan_mode: false}); toast("构建模式：可以改文件"); } catch (e) { toast(e.message, "error"); }
  }},
  {name: "settings", aliases: ["protocol", "tools", "max-steps", "permissions"],
   desc: "运行设置：工具协议、步数、工具开关、确认项、沙箱、许可规则", run: () => openRunSettings()},
  {name: "init", desc: "让 agent 分析仓库，写一份 AGENTS.md", run: () => commandTurn("/init", "api/init")},
  {name: "skill", arg: "<名字> [任务]", desc: "带着某个 skill 开始一轮", more: true, complete: "skills", run: (a) => {
    if (!a) return openExtensions("skills");
    const m = /^(\S+)\s*([\s\S]*)$/.exec(a);
    commandTurn("/skill " + a, "api/skill", {name: m[1], task: m[2] || ""});
  }},
  {name: "skills", desc: "查看可用的 skills", run: () => openExtensions("skills")},
  {name: "extensions", aliases: ["mcp", "plugins", "agents"], desc: "MCP、插件、skills、子代理；信任工作区",
   run: (a, alias) => openExtensions(alias || "")},
  {name: "thinking", arg: "[on|off]", desc: "思考过程默认展开/收起（会记住）", complete: "onoff", run: async (a) => {
    const on = a === "on" ? true : a === "off" ? false : !S.state.show_thinking;
    try { await setConfig({show_thinking: on}); toast(on ? "思考过程默认展开" : "思考过程默认收起"); }
    catch (e) { toast(e.message, "error"); }
  }},
  {name: "details", arg: "[on|off]", desc: "工具输出全部展开/收起（会记住）", complete: "onoff", run: (a) => {
    const on = a === "on" ? true : a === "off" ? false : store("kiv.details") !== "1";
    store("kiv.details", on ? "1" : "0");
    for (const d of document.querySelectorAll("details.step")) d.open = on;
    toast(on ? "工具输出全部展开" : "工具输出全部收起");
  }},
  {name: "theme", desc: "切换深色/浅色", run: () => toggleTheme()},
  {name: "palette", desc: "命令面板", key: "Ctrl+P", run: () => openPalette()},
];

function findCommand(name) {
  name = name.toLowerCase();
  return COMMANDS.find((c) => c.name === name || (c.aliases || []).includes(name));
}

// A composer text of the form "/name [argument]"; null for anything else.
function parseCommand(text) {
  const m = /^\/([^\s/]+)(?:\s+([\s\S]*))?$/.exec(text);
  if (!m) return null;
  return {name: m[1], arg: (m[2] || "").trim()};
}

// Runs the text as a command; true when it was one (known or not).
function runCommandText(text) {
  const p = parseCommand(text);
  if (!p) {
    if (S.busy) return true;
    // an ordinary message that happens to start with "/"
    const box = input();
    const t = box.value;
    box.value = "";
    sizeInput();
    sendText(t);
    return true;
  }
  const cmd = findCommand(p.name);
  if (!cmd) {
    toast("没有 /" + p.name + " 这个命令。F1 看全部命令；想当普通消息发，开头加个空格。", "warn");
    return true;
  }
  input().value = "";
  sizeInput();
  updateSend();
  hideSuggest();
  const alias = cmd.name !== p.name.toLowerCase() ? p.name.toLowerCase() : "";
  cmd.run(p.arg, alias);
  return true;
}

async function sendText(text, shown) {
  const bubble = addUser(text, shown || []);
  scrollBottom();
  resetTurnLocal();
  try {
    const {seq} = await apiSeq("POST", "api/turn", {text: text});
    if (!S.perm && !S.sawActivity) replyStatus("已开始…", seq);
  } catch (e) {
    bubble.remove();
    addError(e.message);
    S.turnStart = 0;
  }
}

async function cancelTurn() {
  try { await api("POST", "api/cancel"); } catch (e) { toast(e.message, "error"); }
}

async function doUndo() {
  try {
    const {data: r, seq} = await apiSeq("POST", "api/undo");
    replyStatus("已撤销：" + (typeof r === "string" ? r : ""), seq);
  } catch (e) {
    replyStatus("撤销失败：" + e.message, e.seq);
  }
}

async function doCompact() {
  setStatus("压缩中…");
  try {
    const {seq} = await apiSeq("POST", "api/compact");
    replyStatus("上下文已压缩", seq);
    loadSession();
  } catch (e) {
    replyStatus("压缩失败：" + e.message, e.seq);
  }
}

async function doExport() {
  try {
    const text = await api("GET", "api/export");
    const blob = new Blob([typeof text === "string" ? text : JSON.stringify(text)], {type: "text/markdown"});
    const a = el("a", {href: URL.createObjectURL(blob), download: (S.state.session || "session") + ".md"});
    document.body.appendChild(a);
    a.click();
    a.remove();
  } catch (e) {
    toast("导出失败：" + e.message, "error");
  }
}

async function setApproval(ap) {
  try {
    await setConfig({approval: ap.id});
    toast("审批：" + ap.title + " · " + ap.desc, ap.id === "yolo" ? "warn" : "ok");
  } catch (e) {
    toast(e.message, "error");
  }
}

function cycleApproval() {
  const i = APPROVALS.findIndex((a) => a.id === S.state.approval);
  setApproval(APPROVALS[(i + 1) % APPROVALS.length]);
}

// ---------- suggestions

const completionSources = {
  async skills() {
    const d = await api("GET", "api/extensions");
    return (d.skills || []).map((s) => ({value: s.name, label: s.desc || ""}));
  },
  async models() {
    const d = await fetchModels(false);
    return (d.models || []).map((m) => ({value: m.id, label: m.label || ""}));
  },
  async providers() {
    const d = await api("GET", "api/providers");
    return (d.providers || []).map((p) => ({value: p.name, label: p.api_base || ""}));
  },
  onoff: async () => onOff(),
  efforts: async () => EFFORTS.map((e) => ({value: e.id, label: e.title})),
  approvals: async () => APPROVALS.map((a) => ({value: a.id, label: a.title})),
};

function completions(kind) {
  const c = S.completions[kind];
  if (c) return c;
  const entry = {loading: true, items: []};
  S.completions[kind] = entry;
  completionSources[kind]().then((items) => { entry.items = items; entry.loading = false; drawSuggest(); })
    .catch(() => { entry.loading = false; entry.failed = true; });
  return entry;
}

let suggestRows = [];
let suggestSel = "";

function hideSuggest() {
  $("suggest").hidden = true;
  suggestRows = [];
}

function drawSuggest() {
  const text = input().value;
  const box = $("suggest");
  suggestRows = [];
  if (!text.startsWith("/") || S.editing) return hideSuggest();
  const m = /^\/([^\s/]*)$/.exec(text);
  if (m) {
    const part = m[1].toLowerCase();
    for (const c of COMMANDS) {
      if (c.name.startsWith(part) || (c.aliases || []).some((a) => a.startsWith(part)))
        suggestRows.push({label: "/" + c.name, hint: c.arg || "", desc: c.desc, cmd: c, exact: c.name === part});
    }
  } else {
    const m2 = /^\/([^\s/]+)\s+([\s\S]*)$/.exec(text);
    const cmd = m2 && findCommand(m2[1]);
    if (!cmd || !cmd.complete) return hideSuggest();
    const src = completions(cmd.complete);
    if (src.loading) return hideSuggest();
    const q = m2[2].toLowerCase();
    for (const it of src.items.filter((i) => i.value.toLowerCase().includes(q)).slice(0, 30))
      suggestRows.push({label: it.value, hint: "", desc: it.label, cmd: cmd, value: it.value, exact: it.value.toLowerCase() === q});
  }
  if (!suggestRows.length) return hideSuggest();
  let sel = suggestRows.findIndex((r) => r.exact);
  if (sel < 0) sel = suggestRows.findIndex((r) => r.label === suggestSel);
  if (sel < 0) sel = 0;
  suggestSel = suggestRows[sel].label;
  clear(box);
  suggestRows.forEach((r, i) => {
    const row = el("div", {class: "suggest-row" + (i === sel ? " sel" : "")},
      el("span", {class: "s-label", text: r.label}), el("span", {class: "s-hint dim", text: r.hint}),
      el("span", {class: "s-desc dim", text: r.desc}));
    row.addEventListener("mousedown", (e) => { e.preventDefault(); suggestSel = r.label; pickSuggest(true); });
    box.appendChild(row);
  });
  box.hidden = false;
}

function selectedSuggest() {
  return suggestRows.find((r) => r.label === suggestSel) || suggestRows[0];
}

function moveSuggest(d) {
  if (!suggestRows.length) return;
  let i = suggestRows.indexOf(selectedSuggest());
  i = (i + d + suggestRows.length) % suggestRows.length;
  suggestSel = suggestRows[i].label;
  drawSuggest();
}

// Tab completes; Enter (run = true) runs what is selected.
function pickSuggest(run) {
  const r = selectedSuggest();
  if (!r) return;
  const box = input();
  if (r.value === undefined) {
    const c = r.cmd;
    if (!run || (c.more && c.complete) || (c.arg && c.arg.startsWith("<"))) {
      box.value = "/" + c.name + " ";
      updateSend();
      drawSuggest();
      return;
    }
    box.value = "/" + c.name;
    runCommandText(box.value);
    return;
  }
  if (!run || r.cmd.more) {
    box.value = "/" + r.cmd.name + " " + r.value + " ";
    hideSuggest();
    updateSend();
    return;
  }
  runCommandText("/" + r.cmd.name + " " + r.value);
}

// ---------- palette and help

function openPalette() {
  const field = el("input", {class: "field", type: "text", placeholder: "输入命令或说明过滤，↑↓ 选择，Enter 执行"});
  const list = el("div", {class: "palette-list"});
  let sel = 0, rows = [];
  const run = (c) => {
    closeModal();
    if (c.arg && c.arg.startsWith("<")) {
      input().value = "/" + c.name + " ";
      input().focus();
      updateSend();
      return;
    }
    c.run("", "");
  };
  const draw = () => {
    const q = field.value.replace(/^\//, "").toLowerCase();
    rows = COMMANDS.filter((c) => !q || c.name.includes(q) || c.desc.toLowerCase().includes(q) ||
      (c.aliases || []).some((a) => a.includes(q)));
    if (sel >= rows.length) sel = 0;
    clear(list);
    if (!rows.length) list.appendChild(el("div", {class: "dim", text: "没有匹配的命令"}));
    rows.forEach((c, i) => list.appendChild(el("div", {class: "palette-row" + (i === sel ? " sel" : ""), onclick: () => run(c)},
      el("span", {class: "s-label", text: "/" + c.name + (c.arg ? " " + c.arg : "")}),
      el("span", {class: "s-desc dim", text: c.desc}), el("span", {class: "kbd", text: c.key || ""}))));
  };
  field.addEventListener("input", () => { sel = 0; draw(); });
  field.addEventListener("keydown", (e) => {
    if (e.key === "ArrowDown") { sel = (sel + 1) % Math.max(1, rows.length); draw(); e.preventDefault(); }
    else if (e.key === "ArrowUp") { sel = (sel - 1 + rows.length) % Math.max(1, rows.length); draw(); e.preventDefault(); }
    else if (e.key === "Enter" && rows[sel]) { e.preventDefault(); run(rows[sel]); }
  });
  openModal("命令面板", field, list);
  draw();
  field.focus();
}

function openHelp() {
  const keys = el("div", {class: "help-table"});
  for (const [k, v] of KEYS_HELP) keys.appendChild(el("div", {class: "help-row"}, el("span", {class: "kbd", text: k}), el("span", {text: v})));
  const cmds = el("div", {class: "help-table"});
  for (const c of COMMANDS) {
    const also = c.aliases && c.aliases.length ? "（也可以 /" + c.aliases.join(" /") + "）" : "";
    cmds.appendChild(el("div", {class: "help-row"}, el("span", {class: "s-label", text: "/" + c.name + (c.arg ? " " + c.arg : "")}),
      el("span", {text: c.desc + also})));
  }
  openModal("快捷键", keys, el("h4", {text: "命令（在输入框里打，或者 Ctrl+P）"}), cmds);
}

// ---------- model popover

async function fetchModels(refresh) {
  const prov = S.state.provider;
  if (!refresh && S.models && S.models.provider === prov) return S.models;
  let data;
  try {
    data = await api("GET", "api/models" + (refresh ? "?refresh=1" : ""));
  } catch (e) {
    if (e.status === 401 && e.body && typeof e.body === "object") data = e.body;
    else throw e;
  }
  data.provider = data.provider || prov;
  S.models = data;
  return data;
}

function fmtContext(n) {
  if (!n) return "";
  if (n >= 1000000) return (n % 1000000 === 0 ? String(n / 1000000) : (n / 1000000).toFixed(1)) + "M";
  return Math.round(n / 1000) + "K";
}

function modelDesc(m) {
  const parts = [];
  if (m.context) parts.push(fmtContext(m.context) + " 上下文");
  if (m.vision === true) parts.push("识图");
  else if (m.vision === false) parts.push("纯文本");
  if (m.reasoning) parts.push("推理强度");
  if (m.price) parts.push((m.price.currency || "") + m.price.miss + "/" + m.price.out + " 每百万");
  parts.push(m.api ? "提供商列出" : "内置");
  return parts.join(" · ");
}

async function pickModel(id) {
  if (!id || id === S.state.model) return;
  try { await setConfig({model: id}); toast("模型 → " + id); } catch (e) { toast(e.message, "error"); }
}

function openModelPopover() {
  const anchor = $("model-chip");
  const prov = S.state.provider || "-";
  const search = el("input", {class: "field", type: "text", placeholder: "搜索，或直接输入模型名"});
  const note = el("div", {class: "pop-note dim"});
  const list = el("div", {class: "pop-list"});
  const refresh = el("button", {class: "icon-btn small", title: "从提供商重新拉取模型列表", icon: "i-refresh"});
  let data = null, loading = true;
  const draw = () => {
    clear(note);
    if (loading) note.textContent = "正在向 " + prov + " 拉取模型列表…";
    else if (data && data.auth) {
      note.appendChild(document.createTextNode((data.error || "API key 被拒绝") + " "));
      note.appendChild(el("a", {href: "#", class: "link", text: "更换 key", onclick: (e) => { e.preventDefault(); closePopover(); openKeyDialog(null); }}));
    } else if (data && data.api_error) note.textContent = data.api_error + "；下面是内置列表";
    else if (data && !data.key_set) note.textContent = "还没有 API key，只能显示内置列表";
    else if (data) note.textContent = prov + " 列出 " + Math.max(0, data.api_count) + " 个模型";
    clear(list);
    const q = search.value.trim();
    const models = (data && data.models || []).filter((m) => m.id.toLowerCase().includes(q.toLowerCase())).slice(0, 300);
    for (const m of models)
      list.appendChild(popRow({icon: "i-cpu", title: m.id, desc: modelDesc(m), checked: m.id === S.state.model, onpick: () => pickModel(m.id)}));
    if (q && !(data && data.models || []).some((m) => m.id === q))
      list.appendChild(popRow({icon: "i-edit", title: "使用「" + q + "」", desc: "不在列表里也可以直接用", onpick: () => pickModel(q)}));
  };
  search.addEventListener("input", draw);
  search.addEventListener("keydown", (e) => {
    if (e.key !== "Enter") return;
    const q = search.value.trim();
    const hits = (data && data.models || []).filter((m) => m.id.toLowerCase().includes(q.toLowerCase()));
    closePopover();
    pickModel(hits.length === 1 ? hits[0].id : q);
  });
  const efforts = el("div", {class: "pop-list"});
  if (S.state.effort_applies === false)
    efforts.appendChild(el("div", {class: "pop-note dim", text: "当前模型不接受推理强度参数：可以先选好，换到支持的模型时生效"}));
  for (const e of EFFORTS) {
    efforts.appendChild(popRow({icon: e.icon, title: e.title, desc: e.desc, checked: e.id === S.state.effort,
      dim: S.state.effort_applies === false, onpick: async () => {
        try {
          const r = await setConfig({effort: e.id});
          if (r.warning) toast(r.warning, "warn");
        } catch (err) { toast(err.message, "error"); }
      }}));
  }
  const provRow = popRow({icon: "i-folder", title: "提供商：" + prov, desc: (S.state.api_base || "") + " · 点这里切换", onpick: () => openProviders()});
  const p = popover(anchor, null, el("div", {class: "pop-title row"}, el("span", {text: "模型 · " + prov}), refresh),
    search, note, list, el("div", {class: "pop-title", text: "推理强度"}), efforts, provRow);
  if (!p) return;
  const load = (force) => {
    loading = true;
    draw();
    fetchModels(force).then((d) => { data = d; loading = false; draw(); placePopover(anchor); })
      .catch((e) => { loading = false; data = {models: [], api_error: e.message}; draw(); });
  };
  refresh.addEventListener("click", (e) => { e.stopPropagation(); load(true); });
  load(false);
  search.focus();
}

function openApprovalPopover() {
  const rows = APPROVALS.map((a) => popRow({icon: a.icon, title: a.title, desc: a.desc, danger: a.danger,
    checked: a.id === S.state.approval, onpick: () => setApproval(a)}));
  popover($("approval-chip"), "审批权限", ...rows);
}

function openPlusPopover() {
  const ws = el("input", {class: "field", type: "text", placeholder: "/绝对路径/到项目", value: S.state.workspace || ""});
  const go = el("button", {class: "btn", text: "切换", onclick: async () => {
    closePopover();
    try {
      await api("POST", "api/workspace", {path: ws.value.trim()});
      await loadSession();
      loadSessions();
      toast("工作目录已切换");
    } catch (e) { toast(e.message, "error"); }
  }});
  popover($("plus-btn"), null,
    popRow({icon: "i-image", title: "上传图片", desc: "也可以直接粘贴或拖进来", onpick: () => $("file-input").click()}),
    popRow({icon: "i-clipboard", title: "粘贴剪贴板", desc: "从剪贴板里取一张图", onpick: pasteClipboard}),
    popRow({icon: "i-list", title: "计划模式", desc: "只读：先出方案，不改文件", checked: !!S.state.plan_mode,
      onpick: () => setConfig({plan_mode: !S.state.plan_mode}).catch((e) => toast(e.message, "error"))}),
    el("div", {class: "pop-title", text: "工作目录"}), el("div", {class: "row"}, ws, go));
}

async function pasteClipboard() {
  try {
    const items = await navigator.clipboard.read();
    for (const it of items) {
      const type = it.types.find((t) => t.startsWith("image/"));
      if (type) {
        const blob = await it.getType(type);
        return upload(new File([blob], "clipboard.png", {type: type}), "clipboard.png");
      }
    }
    setStatus("剪贴板里没有图片");
  } catch (e) {
    setStatus("浏览器不允许读剪贴板，请直接粘贴");
  }
}

function kvRows(pairs) {
  const box = el("div", {class: "kv-list"});
  for (const [k, v] of pairs) box.appendChild(el("div", {class: "kv"}, el("span", {class: "dim", text: k}), el("span", {class: "ellipsis", text: v, title: v})));
  return box;
}

function openUsagePopover(anchor) {
  const s = S.state, u = s.usage || {}, t = s.turn_usage || {};
  const win = s.model_info && s.model_info.context ? " / " + fmtInt(s.model_info.context) : "";
  const cost = u.priced ? (u.currency || "") + Number(u.cost || 0).toFixed(4) : (u.requests ? "未定价" : "-");
  const rows = [["工作区", s.workspace || ""], ["会话", s.session || ""], ["上下文占用", fmtInt(s.context_tokens) + win + " tok"],
    ["模型往返", String(u.requests || 0)], ["Token", fmtInt(u.prompt_tokens) + " / " + fmtInt(u.completion_tokens)], ["费用", cost]];
  if (t.requests) rows.push(["上一轮", t.requests + " 往返 · " + fmtInt(t.prompt_tokens) + "/" + fmtInt(t.completion_tokens) +
    " tok" + (t.priced ? " · " + (t.currency || "") + Number(t.cost || 0).toFixed(4) : "")]);
  rows.push(["工具协议", s.protocol_tools || ""]);
  popover(anchor, "状态", kvRows(rows),
    popRow({icon: "i-copy", title: "复制会话 ID", onpick: () => copySessionId()}),
    popRow({icon: "i-compress", title: "压缩上下文", desc: "把旧消息收成摘要", onpick: doCompact}));
}

async function copySessionId() {
  try { await navigator.clipboard.writeText(S.state.session || ""); toast("已复制会话 ID"); }
  catch (e) { toast("浏览器不允许写剪贴板", "error"); }
}

function openMenu() {
  popover($("menu-btn"), null,
    popRow({icon: "i-list", title: "会话列表", desc: "Ctrl+K", onpick: openSessions}),
    popRow({icon: "i-menu", title: "命令面板", desc: "Ctrl+P · 输入框里打 / 也行", onpick: openPalette}),
    popRow({icon: "i-bolt", title: "扩展", desc: "MCP、插件、skills、子代理", onpick: () => openExtensions("")}),
    popRow({icon: "i-copy", title: "复制会话 ID", onpick: copySessionId}),
    popRow({icon: "i-retry", title: "重新生成上一轮", desc: "删掉上一轮回答，用同一句话再问", onpick: () => retry()}),
    popRow({icon: "i-file", title: "导出 Markdown", desc: "下载当前会话", onpick: doExport}),
    popRow({icon: "i-compress", title: "压缩上下文", onpick: doCompact}),
    popRow({icon: "i-undo", title: "撤销上一次写入", desc: "把文件恢复到工具改写之前", onpick: doUndo}),
    popRow({icon: "i-chevron", title: "思考过程默认展开", desc: "会记住，TUI 也用这个设置", checked: !!S.state.show_thinking,
      onpick: () => findCommand("thinking").run("")}),
    popRow({icon: "i-list", title: "展开全部工具输出", desc: "工具调用默认展开到参数和输出", checked: store("kiv.details") === "1",
      onpick: () => findCommand("details").run("")}),
    popRow({icon: "i-moon", title: "切换主题", onpick: toggleTheme}),
    popRow({icon: "i-settings", title: "快捷键与命令", desc: "F1", onpick: openHelp}),
    popRow({icon: "i-alert", title: "退出服务", danger: true, onpick: async () => {
      try { await api("POST", "api/quit"); toast("服务已退出"); } catch (e) { toast(e.message, "error"); }
    }}));
}

function keySourceText(from, has) {
  if (!has || !from) return "未设置 key";
  if (from === "saved") return "key 已保存";
  if (from === "session") return "key 仅本次运行";
  return "key 来自环境变量 " + from;
}

function openSettingsPopover() {
  const s = S.state;
  popover($("settings-btn"), "工作区", kvRows([["目录", s.workspace || ""], ["会话", s.session || ""], ["提供商", s.provider || ""],
    ["端点", s.api_base || ""], ["API key", keySourceText(s.key_from, s.key_set)], ["模型", s.model || ""],
    ["工具协议", s.protocol_tools || ""], ["工具集", s.tool_profile || ""], ["每轮最多步数", String(s.max_steps || "")]]),
    popRow({icon: "i-cpu", title: "模型与推理", onpick: openModelPopover}),
    popRow({icon: "i-folder", title: "切换提供商", desc: "换端点，需要时输入 key", onpick: openProviders}),
    popRow({icon: "i-shield", title: "更换 API key", desc: "验证后保存，只对当前提供商", onpick: () => openKeyDialog(null)}),
    popRow({icon: "i-shield", title: "审批权限", onpick: openApprovalPopover}),
    popRow({icon: "i-settings", title: "运行设置…", onpick: openRunSettings}),
    popRow({icon: "i-file", title: "工作区改动", onpick: () => openDiff("")}),
    popRow({icon: "i-bolt", title: "扩展…", onpick: () => openExtensions("")}),
    popRow({icon: "i-moon", title: "切换主题", onpick: toggleTheme}));
}

// ---------- dialogs

async function openSessions() {
  closePopover();
  await loadSessions();
  const search = el("input", {class: "field", type: "search", placeholder: "搜索标题或 ID"});
  const list = el("div", {class: "dialog-list"});
  const draw = () => {
    clear(list);
    const rows = filterSessions(search.value.trim());
    if (!rows.length) list.appendChild(el("div", {class: "dim", text: search.value.trim() ? "没有匹配的会话" : "还没有历史会话"}));
    for (const s of rows) {
      const cur = s.id === S.state.session;
      list.appendChild(el("div", {class: "dialog-row" + (cur ? " current" : "")},
        el("span", {class: "mono", text: (cur ? "● " : "") + s.id.slice(0, 12)}),
        el("span", {class: "grow ellipsis", text: s.title || "(空会话)"}),
        el("span", {class: "dim", text: s.messages + " 条"}),
        el("button", {class: "btn small", text: "打开", onclick: () => { closeModal(); switchSession(s.id); }}),
        el("button", {class: "btn small", text: "重命名", onclick: () => openRename(s)}),
        el("button", {class: "btn small danger", text: "删除", onclick: () => openDelete(s)})));
    }
  };
  search.addEventListener("input", draw);
  openModal("会话", el("div", {class: "row"}, search,
    el("button", {class: "btn primary", text: "新建会话", onclick: async () => { closeModal(); await newSession(); }})), list);
  draw();
  search.focus();
}

function sessionMenu(s, anchor) {
  const rows = [popRow({icon: "i-edit", title: "重命名", onpick: () => openRename(s)})];
  if (s.id === S.state.session) rows.push(popRow({icon: "i-file", title: "导出 Markdown", onpick: doExport}));
  rows.push(popRow({icon: "i-close", title: "删除", danger: true, onpick: () => openDelete(s)}));
  popover(anchor, null, ...rows);
}

function openRename(s) {
  const field = el("input", {class: "field", type: "text", placeholder: "留空则恢复为第一条消息", value: s.title || ""});
  const err = el("div", {class: "error-text"});
  const save = async () => {
    try {
      await api("POST", "api/sessions/rename", {id: s.id, title: field.value.trim()});
      closeModal();
      loadSessions();
    } catch (e) { err.textContent = e.message; }
  };
  field.addEventListener("keydown", (e) => { if (e.key === "Enter") save(); });
  openModal("重命名会话", el("div", {class: "dim mono", text: s.id}), field, err,
    el("div", {class: "row end"}, el("button", {class: "btn", text: "取消", onclick: () => closeModal()}),
      el("button", {class: "btn primary", text: "保存", onclick: save})));
  field.focus();
}

function openDelete(s) {
  const cur = s.id === S.state.session;
  const text = "「" + (s.title || s.id) + "」会被永久删除" + (cur ? "；这是当前会话，删除后会开一个新的。" : "。");
  openModal("删除会话？", el("p", {text: text}), el("div", {class: "row end"},
    el("button", {class: "btn", text: "取消", onclick: () => closeModal()}),
    el("button", {class: "btn danger", text: "删除", onclick: async () => {
      try {
        await api("POST", "api/sessions/delete", {id: s.id});
        closeModal();
        toast("已删除");
        loadSessions();
      } catch (e) { toast(e.message, "error"); }
    }})));
}

async function switchProvider(p) {
  if (!p.has_key) return openKeyDialog(p);
  try {
    const r = await api("POST", "api/provider", {name: p.name});
    providerSwitched(r);
  } catch (e) {
    if (e.body && e.body.need_key) return openKeyDialog(p);
    toast(e.message, "error");
  }
}

function providerSwitched(r) {
  S.models = null;
  delete S.completions.models;
  toast("已切换到 " + r.provider + (r.model ? " · " + r.model : "（请选一个模型）"));
  if (r.warning) setTimeout(() => toast(r.warning, "warn"), 1200);
}

async function openProviders() {
  closePopover();
  let data;
  try { data = await api("GET", "api/providers"); } catch (e) { return toast(e.message, "error"); }
  const list = el("div", {class: "dialog-list"});
  for (const p of data.providers || []) {
    const info = keySourceText(p.key_from, p.has_key) + " · " + (p.model || "模型从 API 获取") + (p.source === "user" ? " · models.json" : "");
    const action = p.current ? el("button", {class: "btn small", text: "换 key", onclick: () => openKeyDialog(null)})
      : el("button", {class: "btn small primary", text: p.has_key ? "切换" : "设 key 并切换", onclick: () => { closeModal(); switchProvider(p); }});
    list.appendChild(el("div", {class: "dialog-row" + (p.current ? " current" : "")},
      el("div", {class: "grow"}, el("div", {text: p.name + (p.current ? "  · 当前" : "")}),
        el("div", {class: "dim ellipsis", text: p.api_base}), el("div", {class: "dim", text: info})), action));
  }
  openModal("切换提供商", list);
}

function openKeyDialog(p) {
  const name = p ? p.name : S.state.provider;
  const base = p ? p.api_base : S.state.api_base;
  const field = el("input", {class: "field", type: "password", autocomplete: "off", placeholder: "sk-…"});
  const err = el("div", {class: "error-text"});
  const go = async () => {
    const key = field.value.trim();
    if (!key) { err.textContent = "请先粘贴 key"; return; }
    err.textContent = "验证中…";
    try {
      const r = p && !p.current ? await api("POST", "api/provider", {name: name, key: key}) : await api("POST", "api/key", {key: key});
      field.value = "";
      closeModal();
      if (p && !p.current) providerSwitched(r);
      else {
        toast("key 已验证并保存");
        if (r.warning) setTimeout(() => toast(r.warning, "warn"), 1200);
      }
    } catch (e) {
      err.textContent = e.message;
      field.select();
    }
  };
  field.addEventListener("keydown", (e) => { if (e.key === "Enter") go(); });
  openModal(p ? "API key · " + name : "更换 API key · " + name, el("div", {class: "dim ellipsis", text: base || ""}),
    el("p", {class: "dim", text: "key 会先用 /models 验证，再保存到配置目录的 credentials 文件（仅你可读），不会出现在页面、日志或事件里。"}),
    field, err, el("div", {class: "row end"}, el("button", {class: "btn", text: "取消", onclick: () => closeModal()}),
      el("button", {class: "btn primary", text: "验证并保存", onclick: go})));
  field.focus();
}

async function openRunSettings() {
  closePopover();
  let st, perms;
  try {
    [st, perms] = await Promise.all([api("GET", "api/settings"), api("GET", "api/permissions")]);
  } catch (e) { return toast("读取设置失败：" + e.message, "error"); }
  const proto = el("select", {class: "field"});
  for (const p of st.protocols) proto.appendChild(el("option", {value: p, text: p, selected: p === st.protocol}));
  const steps = el("input", {class: "field", type: "number", min: "1", max: "1000", value: String(st.max_steps)});
  const prof = el("select", {class: "field"});
  for (const p of st.profiles) prof.appendChild(el("option", {value: p, text: p, selected: p === st.tool_profile}));
  const confirm = {};
  const confirmRow = el("div", {class: "row"});
  for (const [k, label] of [["shell", "运行命令"], ["write", "改文件"], ["net", "联网"]]) {
    confirm[k] = el("input", {type: "checkbox"});
    confirm[k].checked = !!st.confirm[k];
    confirmRow.appendChild(el("label", {class: "check-label"}, confirm[k], label));
  }
  const toolBoxes = {};
  const tools = el("div", {class: "tool-list"});
  for (const t of st.tools) {
    const cb = el("input", {type: "checkbox"});
    cb.checked = !t.off;
    toolBoxes[t.name] = {cb, off: t.off};
    tools.appendChild(el("label", {class: "tool-row" + (t.on ? "" : " dim-row")}, cb,
      el("span", {class: "mono", text: (t.owner ? "[" + t.owner + "] " : "") + t.name}),
      el("span", {class: "badge", text: PERM_ZH[t.perm] || t.perm}), el("span", {class: "dim ellipsis", text: t.desc})));
  }
  const sb = st.sandbox || {};
  const sandboxText = sb.active
    ? "已启用：" + sb.kind + "。auto 模式下自动运行的命令只能写工作区和临时目录（其中已有的 .git、.agent 以及其中受信任工作区的这两者除外），" +
      "读不到凭据、HOME 下的密钥库和机密变量，也碰不到本程序、其他终端和命令服务（tmux、screen、docker、会话总线）。" +
      "不在保护之内：读取系统其余部分和使用网络（读到的都能发出去），以及在沙箱外运行的命令：用户批准的、yolo 模式的，" +
      "和记住的命令前缀放行的（auto 模式下也是）。"
    : "不可用：按规则审批命令（" + sb.kind + "）";
  const rules = el("div", {class: "rules"});
  const drawRules = (p) => {
    clear(rules);
    rules.appendChild(el("div", {text: "工具：" + ((p.tools || []).length ? p.tools.join("、") : "（无）")}));
    rules.appendChild(el("div", {text: "命令前缀：" + ((p.shell_prefixes || []).length ? p.shell_prefixes.map((x) => "`" + x + "`").join("、") : "（无）")}));
    rules.appendChild(el("div", {class: "dim", text: "保存在 " + p.file}));
  };
  drawRules(perms);
  const err = el("div", {class: "error-text"});
  const save = async () => {
    const body = {};
    if (proto.value !== st.protocol) body.protocol = proto.value;
    if (Number(steps.value) !== st.max_steps) body.max_steps = Number(steps.value);
    if (prof.value !== st.tool_profile) body.tool_profile = prof.value;
    const c = {};
    for (const k of Object.keys(confirm)) if (confirm[k].checked !== !!st.confirm[k]) c[k] = confirm[k].checked;
    if (Object.keys(c).length) body.confirm = c;
    const t = {};
    for (const [name, v] of Object.entries(toolBoxes)) if (v.cb.checked === v.off) t[name] = v.cb.checked;
    if (Object.keys(t).length) body.tools = t;
    if (!Object.keys(body).length) return closeModal();
    try {
      await api("POST", "api/settings", body);
      closeModal();
      toast("设置已更新");
    } catch (e) { err.textContent = e.message; }
  };
  openModal("运行设置",
    el("p", {class: "dim", text: "只对这次运行生效，和 TUI 里的 /protocol、/tools、/max-steps 一样；有轮次在跑时不能改。"}),
    el("label", {class: "form-row"}, el("span", {text: "工具协议"}), proto),
    el("label", {class: "form-row"}, el("span", {text: "每轮步数"}), steps),
    el("label", {class: "form-row"}, el("span", {text: "工具集"}), prof),
    el("h4", {text: "需要确认（审批模式 " + st.approval + "）"}), confirmRow,
    el("h4", {text: "工具开关"}), tools,
    el("h4", {text: "命令沙箱"}), el("div", {text: sandboxText}), sb.labels ? el("pre", {class: "dim", text: sb.labels}) : null,
    el("h4", {text: "保存的许可规则"}), rules,
    el("div", {class: "row"}, el("button", {class: "btn danger small", text: "全部清除", onclick: async () => {
      try {
        await api("DELETE", "api/permissions");
        drawRules(await api("GET", "api/permissions"));
        toast("已清除保存的许可规则");
      } catch (e) { err.textContent = e.message; }
    }})),
    err, el("div", {class: "row end"}, el("button", {class: "btn", text: "取消", onclick: () => closeModal()}),
      el("button", {class: "btn primary", text: "保存", onclick: save})));
}

function translateReport(r) {
  return (r || "").replace(/(\d+) skills?/g, "$1 个 skill")
    .replace(/(\d+) plugins? \((\d+) tools?\)/g, "$1 个插件（$2 个工具）")
    .replace(/(\d+) MCP servers?/g, "$1 个 MCP 服务器")
    .replace(/untrusted workspace: \/plugins trust/g, "工作区未信任，它自带的插件和 MCP 没有加载");
}

async function openExtensions(section) {
  closePopover();
  let d;
  try { d = await api("GET", "api/extensions"); } catch (e) { return toast(e.message, "error"); }
  S.completions.skills = {loading: false, items: (d.skills || []).map((s) => ({value: s.name, label: s.desc || ""}))};
  const parts = [];
  if (!d.enabled) parts.push(el("p", {class: "warn-text", text: "当前工具集是 minimal：MCP、插件、skills 和子代理都不加载。在运行设置里换回 default，再点\"重新加载\"。"}));
  parts.push(el("p", {text: d.report ? "已加载：" + translateReport(d.report) + "。" : "没有加载任何扩展。"}));
  parts.push(el("p", {class: "dim", text: d.trusted ? "这个工作区已信任：它的 .agent/plugins 和 .agent/mcp.json 会加载。"
    : "这个工作区未信任：它的 .agent/plugins 和 .agent/mcp.json 不会加载（配置目录里的照常加载）。"}));
  const after = async (p) => {
    try { const r = await p; toast(translateReport(r.report || "") || "完成"); openExtensions(section); }
    catch (e) { toast(e.message, "error"); }
  };
  parts.push(el("div", {class: "row"}, el("button", {class: "btn", text: "重新加载", onclick: () => after(api("POST", "api/extensions/reload"))}),
    el("button", {class: "btn", text: d.trusted ? "取消信任这个工作区" : "信任这个工作区",
      onclick: () => after(api("POST", "api/extensions/trust", {on: !d.trusted}))})));
  const sectionEl = (id, title, rows, hint) => {
    const s = el("section", {class: "ext-section", id: "ext-" + id}, el("h4", {text: title + " (" + rows.length + ")"}));
    if (!rows.length) s.appendChild(el("div", {class: "dim", text: hint}));
    for (const r of rows) s.appendChild(r);
    parts.push(s);
    return s;
  };
  sectionEl("mcp", "MCP 服务器", (d.mcp || []).map((m) => el("div", {class: "dialog-row"},
    el("span", {class: "badge " + (m.state === "ready" ? "good" : m.state === "failed" || m.state === "exited" ? "bad" : ""), text: MCP_ZH[m.state] || m.state}),
    el("div", {class: "grow"}, el("div", {text: m.name}),
      el("div", {class: "dim", text: (m.state === "ready" ? m.tools + " 个工具（mcp__" + m.name + "__*）· " : "") + m.source}),
      el("div", {class: "dim ellipsis", text: m.error || m.command})))), "在 mcp.json（配置目录，或信任的工作区的 .agent/mcp.json）里添加 MCP 服务器。");
  sectionEl("plugins", "插件", (d.plugins || []).map((p) => el("div", {class: "dialog-row"},
    el("span", {class: "badge" + (p.error ? " bad" : ""), text: p.error ? "出错" : p.tools + " 个工具"}),
    el("div", {class: "grow"}, el("div", {text: p.name}),
      el("div", {class: "dim", text: p.source + (p.mcp ? " · MCP" : "") + (p.skills ? " · skills" : "")}),
      el("div", {class: "dim ellipsis", text: p.error || p.desc})))), "插件放在配置目录的 plugins 里（信任的工作区也可以用 .agent/plugins）。");
  sectionEl("skills", "Skills", (d.skills || []).map((s) => el("div", {class: "dialog-row"},
    el("div", {class: "grow"}, el("div", {text: s.name}), el("div", {class: "dim", text: s.source}), el("div", {class: "dim ellipsis", text: s.desc})),
    el("button", {class: "btn small", text: "使用", onclick: () => { closeModal(); input().value = "/skill " + s.name + " "; input().focus(); updateSend(); }}))),
    "skills 放在 .agent/skills、.claude/skills 或配置目录的 skills 里，每个一个带 SKILL.md 的文件夹。");
  sectionEl("agents", "子代理角色", (d.roles || []).map((r) => el("div", {class: "dialog-row"},
    r.read_only ? el("span", {class: "badge", text: "只读"}) : null,
    el("div", {class: "grow"}, el("div", {text: r.name}), el("div", {class: "dim", text: r.source + (r.model ? " · " + r.model : "")}),
      el("div", {class: "dim ellipsis", text: r.desc})),
    d.task_tool ? el("button", {class: "btn small", text: "交给它", onclick: () => { closeModal(); input().value = "用 " + r.name + " 子代理（task 工具）来 "; input().focus(); updateSend(); }}) : null)),
    "角色放在 .agent/agents 或配置目录的 agents 里。");
  sectionEl("runs", "本会话的子代理运行", (d.runs || []).map((r) => el("div", {class: "dialog-row"},
    el("div", {class: "grow"}, el("div", {text: r.role + " · " + r.file}),
      el("div", {class: "dim", text: (RUN_ZH[r.status] || r.status) + " · " + r.steps + " 步 · " + r.tools + " 次工具 · " + fmtDuration(r.ms || 0)})))),
    "这个会话还没有运行过子代理。");
  const body = openModal("扩展", ...parts);
  const target = {mcp: "mcp", plugins: "plugins", agents: "agents", skills: "skills"}[section];
  if (target) {
    const node = body.querySelector("#ext-" + target);
    if (node) node.scrollIntoView();
  }
}

async function openDiff(path) {
  closePopover();
  let d;
  try {
    d = await api("GET", "api/diff" + (path ? "?path=" + encodeURIComponent(path) : ""));
  } catch (e) { return toast("读取 diff 失败：" + e.message, "error"); }
  const parts = [];
  if (!d.git) {
    parts.push(el("p", {text: "这个工作区不是 git 仓库（或者没有装 git），看不到真实 diff；右栏的行数是按工具参数估算的。"}));
  } else {
    const files = el("div", {class: "dialog-list"});
    if (!(d.files || []).length) files.appendChild(el("div", {class: "dim", text: "工作区是干净的，没有改动。"}));
    for (const f of d.files || []) {
      const p = f.path.includes(" -> ") ? f.path.split(" -> ").pop() : f.path;
      const st = (f.status || "").trim().charAt(0);
      files.appendChild(el("button", {class: "file-row", onclick: () => openDiff(p)},
        el("span", {class: "badge", text: GIT_ST[st] || st}), el("span", {class: "ellipsis", text: f.path})));
    }
    parts.push(files);
    if (d.diff) {
      const pre = el("pre", {class: "diff"});
      for (const line of d.diff.split("\n")) {
        let cls = "";
        if (/^(diff |index |\+\+\+ |--- |new file|deleted file|similarity|rename )/.test(line)) cls = "d-head";
        else if (line.startsWith("@@")) cls = "d-hunk";
        else if (line.startsWith("+")) cls = "d-add";
        else if (line.startsWith("-")) cls = "d-del";
        pre.appendChild(el("span", {class: cls, text: line + "\n"}));
      }
      parts.push(pre);
    } else if ((d.files || []).length) {
      const untracked = (d.files || []).some((f) => f.status === "??" && (!path || f.path === path));
      parts.push(el("p", {class: "dim", text: untracked ? "未跟踪的新文件：git 还没有记录它，所以没有 diff。" : "没有未暂存的改动（已 git add 的改动不在这里显示）。"}));
    }
    if (d.truncated) parts.push(el("p", {class: "warn-text", text: "diff 太长，只显示了前 512 KB。"}));
  }
  parts.push(el("div", {class: "row end"}, path ? el("button", {class: "btn", text: "全部改动", onclick: () => openDiff("")}) : null,
    el("button", {class: "btn", text: "刷新", onclick: () => openDiff(path)}), el("button", {class: "btn", text: "关闭", onclick: () => closeModal()})));
  openModal(path ? "diff · " + path : "工作区改动", ...parts);
}

// ---------- keys

function inTextField(t) {
  return t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT" || t.isContentEditable);
}

function onKey(e) {
  if (!$("lightbox").hidden) {
    if (e.key === "Escape") closeLightbox();
    else if (e.key === "ArrowLeft") lightboxStep(-1);
    else if (e.key === "ArrowRight") lightboxStep(1);
    e.preventDefault();
    return;
  }
  const plain = !e.ctrlKey && !e.altKey && !e.metaKey;
  if (S.perm && plain && !inTextField(e.target) && !modalOpen()) {
    const map = {"1": 1, y: 1, "2": 2, "3": 3, "4": 0, n: 0};
    if (e.key in map) {
      e.preventDefault();
      answerGate(map[e.key]);
      return;
    }
  }
  if (e.key === "Escape") {
    if (modalOpen()) closeModal();
    else if (!$("popover").hidden) closePopover();
    else if (!$("suggest").hidden) hideSuggest();
    else if (S.editing) { leaveEdit(); input().value = ""; sizeInput(); updateSend(); }
    else if (S.busy) cancelTurn();
    return;
  }
  const ctrl = e.ctrlKey || e.metaKey;
  if (e.ctrlKey && !e.altKey && e.key.toLowerCase() === "b") { e.preventDefault(); toggleRail(); return; }
  if (e.ctrlKey && !e.altKey && e.key.toLowerCase() === "j") { e.preventDefault(); togglePanel(); return; }
  if (e.ctrlKey && !e.altKey && e.key.toLowerCase() === "k") { e.preventDefault(); openSessions(); return; }
  if (ctrl && !e.altKey && e.key.toLowerCase() === "p") { e.preventDefault(); openPalette(); return; }
  if (e.key === "F1" || (e.key === "?" && !inTextField(e.target))) { e.preventDefault(); openHelp(); return; }
  if (e.key === "Tab" && e.shiftKey && (!inTextField(e.target) || e.target === input())) {
    e.preventDefault();
    cycleApproval();
  }
}

function onInputKey(e) {
  if (!$("suggest").hidden && suggestRows.length) {
    if (e.key === "ArrowDown") { e.preventDefault(); moveSuggest(1); return; }
    if (e.key === "ArrowUp") { e.preventDefault(); moveSuggest(-1); return; }
    if (e.key === "Tab" && !e.shiftKey) { e.preventDefault(); pickSuggest(false); return; }
    if (e.key === "Enter" && !e.shiftKey) { e.preventDefault(); pickSuggest(true); return; }
  }
  if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
    e.preventDefault();
    send();
  }
}

// ---------- wiring

function wire() {
  for (const b of document.querySelectorAll("[data-icon]")) b.insertBefore(icon(b.getAttribute("data-icon")), b.firstChild);
  setTheme(document.documentElement.getAttribute("data-theme") || "dark");
  $("rail-collapse").onclick = () => toggleRail(false);
  $("rail-toggle").onclick = () => toggleRail();
  $("drawer-btn").onclick = () => toggleRail(true);
  $("panel-toggle").onclick = () => togglePanel();
  $("backdrop").onclick = closeDrawers;
  $("theme-btn").onclick = toggleTheme;
  $("new-task").onclick = newSession;
  $("sessions-refresh").onclick = loadSessions;
  $("session-search").addEventListener("input", drawSessions);
  $("settings-btn").onclick = openSettingsPopover;
  $("model-chip").onclick = openModelPopover;
  $("approval-chip").onclick = openApprovalPopover;
  $("mode-build").onclick = () => setConfig({plan_mode: false}).catch((e) => toast(e.message, "error"));
  $("mode-plan").onclick = () => setConfig({plan_mode: true}).catch((e) => toast(e.message, "error"));
  $("menu-btn").onclick = openMenu;
  $("plus-btn").onclick = openPlusPopover;
  $("cost-btn").onclick = (e) => openUsagePopover(e.currentTarget);
  $("usage").onclick = (e) => openUsagePopover(e.currentTarget);
  $("undo-chip").onclick = doUndo;
  $("stop-btn").onclick = cancelTurn;
  $("send-btn").onclick = send;
  $("edit-cancel").onclick = () => { leaveEdit(); input().value = ""; sizeInput(); updateSend(); };
  $("files-diff").onclick = (e) => { e.preventDefault(); openDiff(""); };
  $("jump").onclick = scrollBottom;
  $("scroller").addEventListener("scroll", () => { if (atBottom()) $("jump").hidden = true; });
  $("scroller").addEventListener("wheel", () => closePopover(), {passive: true});
  $("lb-close").onclick = closeLightbox;
  $("lb-prev").onclick = () => lightboxStep(-1);
  $("lb-next").onclick = () => lightboxStep(1);
  $("lightbox").addEventListener("click", (e) => { if (e.target === $("lightbox")) closeLightbox(); });
  $("modal-wrap").addEventListener("mousedown", (e) => { if (e.target === $("modal-wrap")) closeModal(); });
  const box = input();
  box.addEventListener("input", () => { sizeInput(); updateSend(); drawSuggest(); });
  box.addEventListener("keydown", onInputKey);
  box.addEventListener("blur", () => setTimeout(hideSuggest, 150));
  box.addEventListener("paste", (e) => {
    const files = [...(e.clipboardData ? e.clipboardData.items : [])].filter((i) => i.kind === "file" && i.type.startsWith("image/"))
      .map((i) => i.getAsFile()).filter(Boolean);
    if (files.length) {
      e.preventDefault();
      uploadAll(files);
    }
  });
  document.addEventListener("dragover", (e) => e.preventDefault());
  document.addEventListener("drop", (e) => {
    e.preventDefault();
    uploadAll([...(e.dataTransfer ? e.dataTransfer.files : [])]);
  });
  $("file-input").addEventListener("change", (e) => { uploadAll([...e.target.files]); e.target.value = ""; });
  document.addEventListener("keydown", onKey);
  document.addEventListener("mousedown", (e) => {
    const p = $("popover");
    if (!p.hidden && !p.contains(e.target) && !(popoverOwner && popoverOwner.contains(e.target))) closePopover();
  });
  window.addEventListener("resize", () => { if (Date.now() - popoverOpened > 700) closePopover(); });
}

// The token travels once, in the query of the first request; the server then
// sets an HttpOnly cookie and the page drops the token from its address.
async function takeToken() {
  const q = new URLSearchParams(location.search);
  const f = new URLSearchParams(location.hash.replace(/^#/, ""));
  const token = q.get("token") || f.get("token");
  if (!token) return;
  try {
    await api("GET", "api/state?token=" + encodeURIComponent(token));
  } catch (e) {
    setStatus(e.message);
  }
  q.delete("token");
  f.delete("token");
  const query = q.toString(), frag = f.toString();
  history.replaceState(null, "", location.pathname + (query ? "?" + query : "") + (frag ? "#" + frag : ""));
}

// ?open= may only open one of the popovers, never press a control that acts.
const OPENERS = {
  "model-chip": openModelPopover, "approval-chip": openApprovalPopover, "plus-btn": openPlusPopover,
  "menu-btn": openMenu, "settings-btn": openSettingsPopover, "cost-btn": () => openUsagePopover($("cost-btn")),
};

async function start() {
  wire();
  sizeInput();
  drawFiles();
  drawTodo("");
  await takeToken();
  openStream();
  loadSession();
  loadSessions();
  try {
    const {data, seq} = await apiSeq("GET", "api/state");
    applyState(data, seq);
  } catch (e) {
    setStatus(e.message);
  }
  const open = new URLSearchParams(location.search).get("open");
  if (open && Object.prototype.hasOwnProperty.call(OPENERS, open)) setTimeout(() => OPENERS[open](), 900);
}

start();
})();
