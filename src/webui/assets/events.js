// KIV-Agent browser client: the event stream shared by every tab of one
// browser. A browser opens only a few connections to one server, and a
// stream holds one for good; one stream for all tabs leaves the others to
// the API requests. Each tab's page connects, names the events it handles
// and gets them relayed, with the stream's open and error signs.
"use strict";

const ports = new Set();
const names = new Set();
let source = null;
let broken = false;
// A permission request or question still waiting, and every event from it
// on: a tab that joins meanwhile gets them, as a stream of its own would.
let held = null;
const HELD_MAX = 2000;

function relay(msg) {
  for (const p of ports) p.postMessage(msg);
}

function keep(name, data) {
  let d = null;
  try { d = JSON.parse(data); } catch (e) { d = {}; }
  if (name === "permission" || name === "ask_user") {
    held = {name: name, events: []};
  } else if (held && (name === "turn_end" || (name === "permission_done" && held.name === "permission") ||
      (name === "tool_result" && held.name === "ask_user" && d && d.name === "ask_user"))) {
    held = null;
    return;
  }
  if (held && held.events.length < HELD_MAX) held.events.push({kind: "event", name: name, data: data});
}

function listen(name) {
  if (names.has(name)) return;
  names.add(name);
  if (source) source.addEventListener(name, (ev) => onEvent(name, ev));
}

function onEvent(name, ev) {
  keep(name, ev.data);
  relay({kind: "event", name: name, data: ev.data});
}

function open() {
  source = new EventSource("api/events");
  broken = false;
  held = null;
  for (const name of names) source.addEventListener(name, (ev) => onEvent(name, ev));
  source.onerror = () => {
    broken = true;
    relay({kind: "error"});
  };
  source.onopen = () => relay({kind: "open"});
}

self.onconnect = (e) => {
  const port = e.ports[0];
  port.onmessage = (m) => {
    const msg = m.data || {};
    if (msg.op === "hello") {
      for (const name of msg.names || []) listen(name);
      ports.add(port);
      // A stream the server refused (a restart with a new token) is not
      // retried by the browser; a page that comes later opens a new one.
      if (!source || source.readyState === EventSource.CLOSED) open();
      else if (broken) port.postMessage({kind: "error"});
      if (held) for (const ev of held.events) port.postMessage(ev);
    } else if (msg.op === "bye") {
      ports.delete(port);
    }
  };
  port.start();
};
