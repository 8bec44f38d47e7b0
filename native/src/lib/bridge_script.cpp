#include "lib/bridge_script.hpp"

#include "lib/web_util.hpp"

namespace zelvo::shell {

namespace {

// The page's global object. It is defined at document start in the top
// frame, before any script of the page runs, and is all the page uses of the
// native side (no other global, no module loader):
//
//   window.zelvo = {
//     // Calls one of the engine's commands. Resolves with the reply parsed
//     // from JSON (null for start_conversion and cancel_conversion, an object
//     // for ffmpeg_info and probe_media, a string for trim_snapshot); rejects
//     // with the error TEXT itself, a plain string, never an Error object.
//     invoke(cmd, args = {}) -> Promise<any>,
//
//     // Subscribes handler(payload) to a named event: "conversion://log",
//     // "conversion://progress", "conversion://done", "conversion://error",
//     // and the shell's "zelvo://file-drop", whose payload is
//     // {paths: [string...], position: {x, y}}, with unusableNames:
//     // [string...] added when files whose names are not valid UTF-8 were
//     // dropped (left out of paths; each name made readable, U+FFFD for what
//     // is not UTF-8). Payloads are the JSON texts the native side sent,
//     // parsed. Resolves with the unlisten function.
//     listen(event, handler) -> Promise<() => void>,
//
//     // A local file path to its asset address (the program's loopback
//     // server, with its token), usable as <video src> or <img src>.
//     convertFileSrc(path) -> string,
//
//     dialog: {
//       // The open dialog: {title, multiple: false, directory: false,
//       //   defaultPath?, filters: [{name: "Video", extensions: ["mp4", ...]},
//       //   {name: "Tutti i file", extensions: ["*"]}]}.
//       // Resolves with the chosen path (a list when multiple), null when
//       // the dialog was cancelled, or {unusableName: string} when the file
//       // chosen has a name that is not valid UTF-8 (made readable, U+FFFD
//       // for what is not UTF-8).
//       open(options) -> Promise<string|string[]|{unusableName}|null>,
//       // The save dialog: {title, defaultPath, filters: [{name: "MKV",
//       //   extensions: ["mkv"]}]}. Resolves with the path, {unusableName}
//       //   or null, as above.
//       save(options) -> Promise<string|{unusableName}|null>,
//     },
//   };
//
// Links: a click that no page handler cancelled, made with the primary button
// and without Meta or Alt, on a link whose target is "_blank" (or with Ctrl
// or Shift held) to an http:, https:, mailto: or tel: address is handed to
// the system's handler; the page stays where it is.
//
// Wire format (private to this script and the shell): every call posts one
// JSON text {"secret": SECRET, "message": {kind, ...}} to the "zelvo" message
// handler and gets back a JSON text {"ok": true, "value": ...} or {"ok":
// false, "error": "..."}. The secret is known only to this script, which runs
// in the top frame alone: a message without it (from a frame, say) is
// refused. Events arrive through the hidden window.__zelvoEvents([[name,
// payloadText], ...]). Once a command's promise has been settled and the
// code waiting on it has run, the script posts {kind: "settled"}; the shell
// holds back events while a command's answer is on its way, so an event that
// followed a command never reaches a listener before that command's answer.
constexpr std::string_view kBody = R"JS(
  'use strict';
  if (window.zelvo) return;
  // Everything the calls use is taken now, before any script of the page can
  // replace it; the secret only ever enters a text built here.
  const handler = window.webkit.messageHandlers.zelvo;
  const post = handler.postMessage;
  const apply = Reflect.apply;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const later = setTimeout;

  function send(text) {
    return apply(post, handler, ['{"secret":"' + SECRET + '","message":' + text + '}']);
  }

  const errorText = (e) => ((e && typeof e.message === 'string') ? e.message : String(e));

  function answerOf(answer) {
    const reply = parse(answer);
    if (reply.ok) return reply.value;
    throw String(reply.error);
  }

  async function sendText(text) {
    let answer;
    try {
      answer = await send(text);
    } catch (e) {
      throw errorText(e);
    }
    return answerOf(answer);
  }

  function call(message) {
    return sendText(stringify(message));
  }

  async function settled() {
    try { await send('{"kind":"settled"}'); } catch (_) { /* the page is going away */ }
  }

  // A command: its promise settles first; once the shell's answer has been
  // received, the shell hears of the settling in a later task, after the code
  // that waits on the promise has had its turn.
  async function command(message) {
    const text = stringify(message);
    let answer;
    try {
      answer = await send(text);
    } catch (e) {
      throw errorText(e);
    }
    try {
      return answerOf(answer);
    } finally {
      later(settled, 0);
    }
  }

  const listeners = new Map();

  function deliver(batch) {
    for (const [name, text] of batch) {
      const set = listeners.get(name);
      if (!set || set.size === 0) continue;
      let payload;
      try { payload = parse(text); } catch (e) { console.error(e); continue; }
      for (const fn of Array.from(set)) {
        try { fn(payload); } catch (e) { setTimeout(() => { throw e; }); }
      }
    }
  }
  Object.defineProperty(window, '__zelvoEvents', { value: deliver });

  const zelvo = {
    invoke(cmd, args = {}) {
      return command({ kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args });
    },
    listen(event, fn) {
      const name = String(event);
      if (typeof fn !== 'function') return Promise.reject('listen: handler is not a function');
      const entry = (payload) => fn(payload);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(entry);
      return Promise.resolve(() => { const s = listeners.get(name); if (s) s.delete(entry); });
    },
    convertFileSrc(path) {
      return ASSET_BASE + encodeURIComponent(String(path));
    },
    dialog: Object.freeze({
      open(options = {}) { return call({ kind: 'dialog-open', options }); },
      save(options = {}) { return call({ kind: 'dialog-save', options }); },
    }),
  };
  Object.defineProperty(window, 'zelvo', { value: Object.freeze(zelvo), enumerable: true });
  if (TEST_HOOKS) {
    Object.defineProperty(window, '__zelvoTest', { value: (message) => call(message) });
    Object.defineProperty(window, '__zelvoTestRaw', { value: (text) => sendText(String(text)) });
  }

  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    let link = null;
    for (const el of e.composedPath()) {
      if (el instanceof HTMLAnchorElement || el instanceof HTMLAreaElement) { link = el; break; }
    }
    if (!link || !link.getAttribute('href')) return;
    if (link.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try { url = new URL(link.href); } catch (_) { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    e.preventDefault();
    call({ kind: 'open-url', url: url.href }).catch((err) => console.error(err));
  });
)JS";

}  // namespace

std::string bridge_script(std::string_view asset_base, std::string_view secret, bool test_hooks) {
    std::string s = "(() => {\n  const ASSET_BASE = ";
    s += web::js_string_literal(asset_base);
    s += ";\n  const SECRET = ";
    s += web::js_string_literal(secret);
    s += ";\n  const TEST_HOOKS = ";
    s += test_hooks ? "true" : "false";
    s += ";";
    s += kBody;
    s += "})();\n";
    return s;
}

}  // namespace zelvo::shell
