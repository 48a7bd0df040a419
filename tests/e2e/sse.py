"""Builders for scripted chat/completions replies (events of the model server
in tests/fakes, or the text of a recorded event stream)."""

import json


def delta(**d):
    return {"data": {"choices": [{"index": 0, "delta": d}]}}


def text(s):
    return delta(content=s)


def reasoning(s):
    return delta(reasoning_content=s)


def tool_call(index, call_id, name, args, pieces=2):
    """One native call: the name first, then the arguments JSON in pieces."""
    a = json.dumps(args)
    step = max(1, (len(a) + pieces - 1) // pieces)
    out = [delta(tool_calls=[{"index": index, "id": call_id, "type": "function",
                              "function": {"name": name, "arguments": ""}}])]
    for i in range(0, len(a), step):
        out.append(delta(tool_calls=[{"index": index, "function": {"arguments": a[i:i + step]}}]))
    return out


def finish(reason="stop", prompt=100, completion=10):
    return {"data": {"choices": [{"index": 0, "delta": {}, "finish_reason": reason}],
                     "usage": {"prompt_tokens": prompt, "completion_tokens": completion}}}


DONE = {"data": "[DONE]"}


def reply(*events, reason="stop"):
    """A whole streamed reply: the events, a finish event and [DONE]."""
    flat = []
    for e in events:
        flat.extend(e if isinstance(e, list) else [e])
    return {"events": flat + [finish(reason), DONE]}


def calls_reply(*calls):
    """A reply of native calls only: (id, name, args) tuples."""
    evs = []
    for i, (cid, name, args) in enumerate(calls):
        evs.extend(tool_call(i, cid, name, args))
    return reply(evs, reason="tool_calls")


def as_sse(response):
    """The raw event-stream text of a scripted reply (for replay folders)."""
    out = []
    for ev in response["events"]:
        if "data" in ev:
            d = ev["data"]
            out.append("data: " + (d if isinstance(d, str) else json.dumps(d, ensure_ascii=False)) + "\n\n")
        elif "raw" in ev:
            out.append(ev["raw"])
    return "".join(out)
