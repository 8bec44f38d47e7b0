// Zelvo Video Converter: the page script.
//
// The page reaches the native side only through the shell's global object
// `window.zelvo` (command calls, event subscriptions, local-file addresses and
// the open/save dialogs). Everything here runs on the web view's script thread.

// ---------------------------------------------------------------------------
// Page state
// ---------------------------------------------------------------------------

// Input and output: the exact paths that the open dialog, a drop, the
// suggestion, the save dialog or a container change gave. Every use of a path
// takes it from here, blanks at either end and line feeds included; the
// fields only show it (see shownPath).
let chosenInputPath = "";
let chosenOutputPath = "";

// Input, probe and estimate.
let probedMedia = null;
let probeState = "idle";
let probeToken = 0;

// Trim editor and preview.
let trimPreviewMode = "video";
let trimSnapshotTimer = null;
let trimSnapshotToken = 0;
let trimSnapshotInFlight = false;
// The last snapshot asked for while a call was outstanding; sent when that
// call ends, so the preview settles on the last position asked for.
let trimSnapshotQueued = null;
let fineTrimActive = false;

// Log. Lines wait in logPending until the next frame writes them at once;
// the pane keeps them in blocks of at most LOG_BLOCK_LINES lines (the first
// block is the pane's own text), so that a new line only lays out the block
// it lands in, however long the log has grown. A frame writes no more lines
// than it can lay out in about LOG_FRAME_BUDGET_MS (learnt from the frames
// before it): under a flood of lines the rest waits for the next frames, and
// the page keeps answering meanwhile.
const logPending = [];
let logFlushScheduled = false;
let logFrame = 0;
let logTimer = null;
let logBlock = null;
let logBlockLines = 0;
let logLinesPerFrame = 500;
const LOG_BLOCK_LINES = 200;
const LOG_FRAME_BUDGET_MS = 20;
const LOG_MIN_LINES_PER_FRAME = 20;
// Fewer lines than this say more about the frame's fixed costs than the lines',
// unless they were all the frame could write: the count must be able to grow
// again from below this.
const LOG_SAMPLE_LINES = 50;
const LOG_MAX_LINES_PER_FRAME = 10000;
// Frames do not run while the window is hidden; lines still reach the pane.
const LOG_FALLBACK_MS = 200;

// Conversion control.
let uiStatus = "idle";
// The output path of the conversion this page started, from its start until
// its done or error event (or the start's refusal); null while none runs.
let runOutputPath = null;
let lastProgressSeconds = 0;
let lastProgressSpeed = "-";

const SUGGESTED_MARK = "_ZelvoConverted.";
const UNUSABLE_NAME_LEAD = "[ui] Nome del file non utilizzabile: “";
const UNUSABLE_NAME_TAIL =
  "” contiene caratteri non validi (non UTF-8). Rinomina il file (o la cartella che lo contiene) e sceglilo di nuovo.";
const SNAPSHOT_DELAY_MS = 150;

// ---------------------------------------------------------------------------
// The shell
// ---------------------------------------------------------------------------

function invoke(cmd, args) {
  return window.zelvo.invoke(cmd, args);
}

function listen(event, handler) {
  return window.zelvo.listen(event, handler);
}

function assetUrl(path) {
  return window.zelvo.convertFileSrc(path);
}

function errorText(err) {
  return String(err);
}

// ---------------------------------------------------------------------------
// Shared pieces
// ---------------------------------------------------------------------------

function $(selector) {
  const element = document.querySelector(selector);
  if (!element) {
    throw new Error("Elemento non trovato: " + selector);
  }
  return element;
}

// Log lines are written as text: file names and ffmpeg's output may hold "<".
// A line reaches the pane with one of the next frames: a frame writes the
// lines waiting for it in one go (as many as it can lay out in time) and then
// scrolls the pane to its end once.
function appendLog(line) {
  $("#log-shell"); // a page without the pane fails here, as at every lookup
  logPending.push(String(line) + "\n");
  scheduleLogFlush();
}

function scheduleLogFlush() {
  if (!logFlushScheduled) {
    logFlushScheduled = true;
    logFrame = requestAnimationFrame(flushLog);
    logTimer = setTimeout(flushLog, LOG_FALLBACK_MS);
  }
}

function flushLog() {
  cancelAnimationFrame(logFrame);
  clearTimeout(logTimer);
  logFlushScheduled = false;
  const log = document.getElementById("log-shell");
  if (!log || logPending.length === 0) {
    logPending.length = 0;
    return;
  }
  const began = performance.now();
  // The pane may have been emptied since the last write.
  if (!log.hasChildNodes() || (logBlock !== log && (logBlock === null || logBlock.parentNode !== log))) {
    logBlock = log;
    logBlockLines = 0;
  }
  const total = Math.min(logPending.length, logLinesPerFrame);
  const sample = total >= LOG_SAMPLE_LINES || total === logLinesPerFrame;
  let next = 0;
  while (next < total) {
    if (logBlockLines >= LOG_BLOCK_LINES) {
      logBlock = document.createElement("span");
      logBlock.className = "log-block";
      log.appendChild(logBlock);
      logBlockLines = 0;
    }
    const count = Math.min(total - next, LOG_BLOCK_LINES - logBlockLines);
    logBlock.appendChild(document.createTextNode(logPending.slice(next, next + count).join("")));
    logBlockLines += count;
    next += count;
  }
  logPending.splice(0, total);
  // Scrolling lays the new lines out: the time taken tells what the next
  // frame can afford (growing at most twofold a frame). A closed section
  // lays out nothing and so tells nothing.
  scrollLogToEnd(log);
  if (sample && log.getClientRects().length > 0) {
    const perLine = (performance.now() - began) / total;
    const affordable = perLine > 0 ? Math.floor(LOG_FRAME_BUDGET_MS / perLine) : LOG_MAX_LINES_PER_FRAME;
    logLinesPerFrame = clamp(
      Math.min(affordable, logLinesPerFrame * 2),
      LOG_MIN_LINES_PER_FRAME,
      LOG_MAX_LINES_PER_FRAME,
    );
  }
  if (logPending.length > 0) {
    scheduleLogFlush();
  }
}

function scrollLogToEnd(log) {
  log.scrollTop = log.scrollHeight;
}

function clearLog() {
  logPending.length = 0;
  $("#log-shell").textContent = "";
  logBlock = null;
  logBlockLines = 0;
}

// A closed section lays nothing out, so the pane cannot follow its end while
// closed: it is scrolled there as soon as it is shown again.
function followLogWhenShown() {
  const log = $("#log-shell");
  let shown = log.getClientRects().length > 0;
  new ResizeObserver(() => {
    const now = log.getClientRects().length > 0;
    if (now && !shown) {
      scrollLogToEnd(log);
    }
    shown = now;
  }).observe(log);
}

function isPositiveFinite(value) {
  return typeof value === "number" && Number.isFinite(value) && value > 0;
}

function clamp(value, lo, hi) {
  return Math.min(Math.max(value, lo), hi);
}

function asText(value) {
  return value === undefined || value === null ? "" : String(value);
}

function formatDurationSeconds(totalSeconds) {
  const n = Number(totalSeconds);
  const whole = Number.isFinite(n) ? Math.floor(Math.max(0, n)) : 0;
  const minutes = Math.floor(whole / 60);
  const seconds = whole % 60;
  return minutes + ":" + String(seconds).padStart(2, "0");
}

function formatBytes(bytes) {
  const n = bytes === null ? 0 : Number(bytes);
  if (!Number.isFinite(n) || !(n > 0)) {
    return "-";
  }
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  let decimals = 0;
  if (unit > 0) {
    decimals = value < 10 ? 2 : value < 100 ? 1 : 0;
  }
  // toFixed rounds an exact tie of the binary value upwards.
  return value.toFixed(decimals) + " " + units[unit];
}

function parseOptionalInt(value) {
  const text = asText(value).trim();
  if (text === "") {
    return null;
  }
  const n = Number.parseInt(text, 10);
  if (!Number.isFinite(n) || !(n > 0)) {
    return null;
  }
  return n;
}

function parseOptionalFloat(value) {
  const text = asText(value).trim();
  if (text === "") {
    return null;
  }
  const n = Number.parseFloat(text);
  if (!Number.isFinite(n) || n < 0) {
    return null;
  }
  return n;
}

function parseOptionalString(value) {
  const text = asText(value).trim();
  return text === "" ? null : text;
}

function splitPath(p) {
  const text = asText(p);
  const cut = Math.max(text.lastIndexOf("\\"), text.lastIndexOf("/"));
  if (cut < 0) {
    return { dir: "", base: text };
  }
  return { dir: text.slice(0, cut + 1), base: text.slice(cut + 1) };
}

function stripExtension(filename) {
  const text = asText(filename);
  const dot = text.lastIndexOf(".");
  return dot <= 0 ? text : text.slice(0, dot);
}

function suggestedOutputPath(inputPath, ext) {
  const extension = asText(ext).trim() || "mp4";
  const input = asText(inputPath).trim();
  if (input === "") {
    return "output." + extension;
  }
  const { dir, base } = splitPath(input);
  return dir + stripExtension(base) + SUGGESTED_MARK + extension;
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

// A path as the fields and the log show it. A text field drops line feeds and
// carriage returns from its value, and the log would break its line there:
// both stand as the visible symbols "␊" and "␍". Only what is shown changes.
function shownPath(path) {
  return asText(path).replace(/\n/g, "\u240A").replace(/\r/g, "\u240D");
}

function setInputPath(path) {
  chosenInputPath = path;
  $("#input-path").value = shownPath(path);
}

function setOutputPath(path) {
  chosenOutputPath = path;
  $("#output-path").value = shownPath(path);
}

// A file whose name the page cannot carry (it is not valid UTF-8) comes from
// the dialogs as {unusableName} and from a drop in its unusableNames, the
// name made readable with U+FFFD for what is not UTF-8. The user is told, and
// the earlier choice stays.
function logUnusableName(name) {
  appendLog(UNUSABLE_NAME_LEAD + shownPath(name) + UNUSABLE_NAME_TAIL);
}

// A dialog's answer: the chosen path, or null for anything but a text.
function chosenPathOf(answer) {
  if (typeof answer === "string" && answer !== "") {
    return answer;
  }
  if (answer && typeof answer === "object" && typeof answer.unusableName === "string") {
    logUnusableName(answer.unusableName);
  }
  return null;
}

// ---------------------------------------------------------------------------
// Dialogs
// ---------------------------------------------------------------------------

async function pickInputFile() {
  try {
    const chosen = await window.zelvo.dialog.open({
      title: "Seleziona un video",
      multiple: false,
      directory: false,
      filters: [
        { name: "Video", extensions: ["mp4", "mkv", "mov", "avi", "webm", "m4v", "wmv"] },
        { name: "Tutti i file", extensions: ["*"] },
      ],
    });
    return chosenPathOf(chosen);
  } catch {
    return null;
  }
}

async function pickOutputFile(defaultPath, defaultExt) {
  try {
    const chosen = await window.zelvo.dialog.save({
      title: "Salva output",
      defaultPath,
      filters: [{ name: String(defaultExt).toUpperCase(), extensions: [defaultExt] }],
    });
    return chosenPathOf(chosen);
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------------------
// ffmpeg information and hardware choices
// ---------------------------------------------------------------------------

const HW_ENCODERS = {
  nvenc: ["h264_nvenc", "hevc_nvenc"],
  qsv: ["h264_qsv", "hevc_qsv"],
  amf: ["h264_amf", "hevc_amf"],
};

async function refreshFfmpegInfo() {
  let info;
  try {
    info = await invoke("ffmpeg_info", {});
  } catch (err) {
    $("#chip-ffmpeg").textContent = "FFmpeg: errore";
    $("#chip-hw").textContent = "HW: -";
    appendLog("[ui] ffmpeg_info fallito: " + errorText(err));
    return;
  }
  if (!info || !info.available) {
    $("#chip-ffmpeg").textContent = "FFmpeg: non trovato";
    $("#chip-hw").textContent = "HW: -";
    return;
  }
  const version = typeof info.version === "string" && info.version !== "" ? info.version : "OK";
  $("#chip-ffmpeg").textContent = "FFmpeg: " + version;
  const hwaccels = Array.isArray(info.hwaccels) ? info.hwaccels : [];
  $("#chip-hw").textContent = "HW: " + (hwaccels.length > 0 ? hwaccels.join(", ") : "nessuna");

  const encoders = Array.isArray(info.encoders) ? info.encoders : [];
  const hw = $("#hw");
  for (const [value, names] of Object.entries(HW_ENCODERS)) {
    const option = hw.querySelector('option[value="' + value + '"]');
    if (!option) {
      continue;
    }
    const supported = names.some((name) => encoders.includes(name));
    option.disabled = !supported;
    if (!supported && hw.value === value) {
      hw.value = "auto";
    }
  }
}

// ---------------------------------------------------------------------------
// Probe and input
// ---------------------------------------------------------------------------

async function probeMedia(inputPath) {
  probeToken += 1;
  const token = probeToken;
  probeState = "loading";
  updateEstimate();

  let result;
  try {
    result = await invoke("probe_media", { inputPath });
  } catch (err) {
    if (token !== probeToken) {
      return null;
    }
    probeState = "error";
    appendLog("[ui] probe_media fallito: " + errorText(err));
    updateEstimate();
    return null;
  }
  if (token !== probeToken) {
    return null;
  }
  if (!result || typeof result !== "object" || Array.isArray(result)) {
    probeState = "error";
    updateEstimate();
    return null;
  }

  const duration = result.duration_seconds;
  if (!isPositiveFinite(duration)) {
    appendLog("[ui] probe_media: durata non disponibile (duration_seconds=" + String(duration) + ")");
  } else {
    const bitrate = result.bitrate_bps;
    const bitrateText =
      bitrate !== undefined && bitrate !== null && bitrate !== 0
        ? Math.round(Number(bitrate) / 1000) + " kb/s"
        : "-";
    appendLog(
      "[ui] probe_media: durata=" +
        formatDurationSeconds(duration) +
        " size=" +
        formatBytes(result.size_bytes) +
        " bitrate=" +
        bitrateText,
    );
  }
  probeState = "done";
  updateEstimate();
  return result;
}

// Replaces a suggested (or empty) output path by the suggestion for inputPath;
// a path the user chose stays.
function suggestOutputFor(inputPath) {
  const current = chosenOutputPath.trim();
  if (current === "" || current.includes(SUGGESTED_MARK)) {
    setOutputPath(suggestedOutputPath(inputPath, $("#container").value));
  }
}

async function onInputClick() {
  const path = await pickInputFile();
  if (!path) {
    return;
  }
  setInputPath(path);
  const token = probeToken + 1;
  const result = await probeMedia(path);
  if (token !== probeToken) {
    // A later input (a drop) took over while this probe ran: it owns the
    // preview, the output suggestion and the status now.
    return;
  }
  probedMedia = result;
  resetTrimWindow();
  setPreviewSource(path);
  updateTrimUi();
  suggestOutputFor(path);
  updateEstimate();
  showIdleForNextRun(true);
}

// unusableNames: the dropped files whose names the page cannot carry; they
// count only when no other file came with them.
function handleDroppedPaths(paths, unusableNames) {
  if (!Array.isArray(paths) || typeof paths[0] !== "string" || paths[0] === "") {
    if ((!Array.isArray(paths) || paths.length === 0) && Array.isArray(unusableNames) &&
        typeof unusableNames[0] === "string") {
      logUnusableName(unusableNames[0]);
    }
    return;
  }
  const path = paths[0];
  setInputPath(path);
  appendLog("[ui] File selezionato: " + shownPath(path));

  const token = probeToken + 1;
  probeMedia(path).then((result) => {
    if (token !== probeToken) {
      return;
    }
    probedMedia = result;
    // The preview may have loaded before the probe answered; its duration
    // fills in when the probe gave none.
    if (!result || !isPositiveFinite(result.duration_seconds)) {
      applyPreviewMetadata();
    }
    updateTrimUi();
    updateEstimate();
  });

  suggestOutputFor(path);
  resetTrimWindow();
  setPreviewSource(path);
  showIdleForNextRun(true);
}

async function onOutputClick() {
  const container = $("#container").value;
  const defaultPath = suggestedOutputPath(chosenInputPath, container);
  const chosen = await pickOutputFile(defaultPath, container);
  if (!chosen) {
    return;
  }
  setOutputPath(chosen);
  showIdleForNextRun(true);
}

// The extension is replaced at the very end of the exact path: a name that
// ends in a blank or a line feed has no extension there and stays as it is
// (trimming it would name another file).
function onContainerChange() {
  if (chosenOutputPath.trim() === "") {
    return;
  }
  const extension = /\.[A-Za-z0-9]+$/;
  if (extension.test(chosenOutputPath)) {
    setOutputPath(chosenOutputPath.replace(extension, "." + $("#container").value));
  }
  showIdleForNextRun(false);
}

function onAudioCodecChange() {
  const abitrate = $("#abitrate");
  if ($("#acodec").value === "copy") {
    abitrate.disabled = true;
    abitrate.value = "";
  } else {
    abitrate.disabled = false;
  }
  updateEstimate();
}

function onRateControlChange() {
  const passes = $("#passes");
  if ($("#rcmode").value === "cbr") {
    passes.value = "1";
    passes.disabled = true;
  } else {
    passes.disabled = false;
  }
  updateEstimate();
}

// ---------------------------------------------------------------------------
// Output size estimate
// ---------------------------------------------------------------------------

function estimateOutputBytes() {
  const duration = probedMedia ? probedMedia.duration_seconds : null;
  if (!isPositiveFinite(duration)) {
    return null;
  }

  let effective = duration;
  if ($("#trim-enable").checked) {
    const start = parseOptionalFloat($("#trim-start").value);
    const end = parseOptionalFloat($("#trim-end").value);
    if (start !== null && end !== null && end > start) {
      effective = end - start;
    }
  }

  const video = parseOptionalInt($("#vbitrate").value);
  const manualAudio = parseOptionalInt($("#abitrate").value);
  const acodec = $("#acodec").value;

  let sourceTotal = null;
  const bitrate = probedMedia.bitrate_bps;
  const size = probedMedia.size_bytes;
  if (typeof bitrate === "number" && Number.isFinite(bitrate)) {
    sourceTotal = Math.max(0, Math.round(bitrate / 1000));
  } else if (typeof size === "number" && Number.isFinite(size)) {
    const bitsPerSecond = Math.round((size * 8) / duration);
    sourceTotal = Math.max(0, Math.round(bitsPerSecond / 1000));
  }

  let audio;
  if (acodec === "copy") {
    if (sourceTotal !== null && video !== null) {
      audio = Math.max(0, sourceTotal - video);
    } else if (sourceTotal !== null) {
      return Math.round((sourceTotal * 1000 * effective) / 8);
    } else {
      audio = 192;
    }
  } else if (manualAudio !== null) {
    audio = manualAudio;
  } else {
    audio = acodec === "opus" ? 160 : 192;
  }

  if (video === null) {
    return null;
  }
  return Math.round(((video + audio) * 1000 * effective) / 8);
}

function updateEstimate() {
  const estimate = estimateOutputBytes();
  const target = $("#est-size");
  if (chosenInputPath.trim() === "") {
    target.textContent = "-";
  } else if (probeState === "loading") {
    target.textContent = "Analisi...";
  } else if (probeState === "error") {
    target.textContent = "N/D";
  } else {
    target.textContent = estimate === null ? "N/D" : formatBytes(estimate);
  }
}

// ---------------------------------------------------------------------------
// Trim editor
// ---------------------------------------------------------------------------

function trimDuration() {
  const d = probedMedia ? probedMedia.duration_seconds : null;
  return isPositiveFinite(d) ? d : null;
}

function setHandlePosition(handle, percent) {
  handle.style.left = percent + "%";
}

function updateTrimUi() {
  const startInput = $("#trim-start");
  const endInput = $("#trim-end");
  const selection = $("#trim-selection");
  const handleStart = $("#trim-handle-start");
  const handleEnd = $("#trim-handle-end");
  const d = probedMedia ? probedMedia.duration_seconds : null;

  if (!isPositiveFinite(d)) {
    $("#trim-start-label").textContent = "-";
    $("#trim-end-label").textContent = "-";
    selection.style.left = "0%";
    selection.style.width = "0%";
    setHandlePosition(handleStart, 0);
    setHandlePosition(handleEnd, 0);
    setTrimDisabled(true);
    return;
  }

  setTrimDisabled(false);
  startInput.max = String(d);
  endInput.max = String(d);

  const startValue = parseOptionalFloat(startInput.value);
  let start = clamp(startValue === null ? 0 : startValue, 0, d);
  const endValue = parseOptionalFloat(endInput.value);
  const end = endValue === null || !(endValue > 0) ? d : clamp(endValue, 0, d);
  start = Math.min(start, end);

  // The range inputs snap what they are given; the display uses the values
  // before snapping.
  startInput.value = String(start);
  endInput.value = String(end);

  $("#trim-start-label").textContent = formatDurationSeconds(start);
  $("#trim-end-label").textContent = formatDurationSeconds(end);
  selection.style.left = (start / d) * 100 + "%";
  selection.style.width = ((end - start) / d) * 100 + "%";
  setHandlePosition(handleStart, (start / d) * 100);
  setHandlePosition(handleEnd, (end / d) * 100);
}

// A new input starts with the whole of it selected, as the first one did.
function resetTrimWindow() {
  $("#trim-start").value = "0";
  $("#trim-end").value = "0";
}

function setTrimDisabled(disabled) {
  $("#trim-enable").disabled = disabled;
  $("#trim-start").disabled = disabled;
  $("#trim-end").disabled = disabled;
  for (const handle of [$("#trim-handle-start"), $("#trim-handle-end")]) {
    handle.style.pointerEvents = disabled ? "none" : "auto";
    handle.style.opacity = disabled ? "0.4" : "1";
  }
}

function wireTrimControls() {
  const trimEnable = $("#trim-enable");
  const startInput = $("#trim-start");
  const endInput = $("#trim-end");
  const handleStart = $("#trim-handle-start");
  const handleEnd = $("#trim-handle-end");
  const track = $(".trim-track");

  window.addEventListener("keydown", (event) => {
    if (event.key === "Control" || event.key === "Meta") {
      fineTrimActive = true;
    }
  });
  window.addEventListener("keyup", (event) => {
    if (event.key === "Control" || event.key === "Meta") {
      fineTrimActive = false;
    }
  });
  window.addEventListener("blur", () => {
    fineTrimActive = false;
  });

  trimEnable.addEventListener("change", () => {
    updateTrimUi();
    updateEstimate();
  });

  const getTrimDuration = () => trimDuration();

  const setTrimValues = (nextStart, nextEnd) => {
    const d = getTrimDuration();
    if (d === null) {
      return;
    }
    let start = clamp(nextStart, 0, d);
    let end = clamp(nextEnd, 0, d);
    start = Math.min(start, end);
    end = Math.max(end, start);
    startInput.value = String(start);
    endInput.value = String(end);
    updateTrimUi();
  };

  const valueFromClientX = (x) => {
    const d = getTrimDuration();
    if (d === null || !track) {
      return null;
    }
    const box = track.getBoundingClientRect();
    const fraction = box.width > 0 ? (x - box.left) / box.width : 0;
    return clamp(fraction * d, 0, d);
  };

  const getCurrentTrimValues = () => {
    const d = getTrimDuration();
    if (d === null) {
      return null;
    }
    const startValue = parseOptionalFloat(startInput.value);
    const endValue = parseOptionalFloat(endInput.value);
    return {
      d,
      start: startValue === null ? 0 : startValue,
      end: endValue === null || !(endValue > 0) ? d : endValue,
    };
  };

  const startDrag = (which, press) => {
    if (!trimEnable.checked || getTrimDuration() === null) {
      return;
    }
    let lastX = press.clientX;
    press.preventDefault();
    const handle = which === "start" ? handleStart : handleEnd;
    try {
      handle.setPointerCapture(press.pointerId);
    } catch {
      // A synthetic or already released pointer cannot be captured.
    }
    // The dragged handle's value before the range input snaps it: fine steps
    // smaller than the snap add up instead of being rounded away one by one.
    let exact = null;
    let ended = false;

    const onMove = (event) => {
      const cur = getCurrentTrimValues();
      if (!cur) {
        return;
      }
      if (exact === null) {
        exact = which === "start" ? cur.start : cur.end;
      }
      let t;
      if (!fineTrimActive) {
        t = valueFromClientX(event.clientX);
        lastX = event.clientX;
        if (t === null) {
          return;
        }
      } else {
        const w = track.getBoundingClientRect().width;
        if (!(w > 0)) {
          return;
        }
        const naturalRate = cur.d / w;
        const scale = Math.min(1, 0.25 / naturalRate);
        const dx = event.clientX - lastX;
        lastX = event.clientX;
        t = clamp(exact + (dx / w) * cur.d * scale, 0, cur.d);
      }
      if (which === "start") {
        // The start stops at the end.
        exact = Math.min(t, cur.end);
        setTrimValues(t, cur.end);
      } else {
        exact = t;
        setTrimValues(cur.start, t);
      }
      seekPreview(t);
      updateEstimate();
    };

    // A release, a cancelled pointer (a touch taken over by a pan) and a lost
    // capture all end the drag.
    const onUp = (event) => {
      if (ended) {
        return;
      }
      ended = true;
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onUp);
      window.removeEventListener("pointercancel", onUp);
      handle.removeEventListener("lostpointercapture", onUp);
      try {
        handle.releasePointerCapture(event.pointerId);
      } catch {
        // Already released.
      }
    };

    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onUp);
    window.addEventListener("pointercancel", onUp);
    handle.addEventListener("lostpointercapture", onUp);
    onMove(press);
  };

  handleStart.addEventListener("pointerdown", (event) => startDrag("start", event));
  handleEnd.addEventListener("pointerdown", (event) => startDrag("end", event));
  track.addEventListener("pointerdown", (event) => {
    if (!trimEnable.checked) {
      return;
    }
    const t = valueFromClientX(event.clientX);
    const cur = getCurrentTrimValues();
    if (t === null || !cur) {
      return;
    }
    startDrag(Math.abs(t - cur.start) <= Math.abs(t - cur.end) ? "start" : "end", event);
  });
}

// ---------------------------------------------------------------------------
// Preview
// ---------------------------------------------------------------------------

function setPreviewSource(inputPath) {
  // Frames of the previous input must not land on the new one.
  if (trimSnapshotTimer !== null) {
    clearTimeout(trimSnapshotTimer);
    trimSnapshotTimer = null;
  }
  trimSnapshotQueued = null;
  trimSnapshotToken += 1;

  const video = $("#trim-preview");
  video.src = assetUrl(inputPath);
  video.load();
  $("#trim-preview-img").style.display = "none";
  video.style.display = "block";
  trimPreviewMode = "video";
}

function applyPreviewMetadata() {
  const videoDuration = $("#trim-preview").duration;
  if (!isPositiveFinite(videoDuration)) {
    return;
  }
  if (probedMedia === null) {
    probedMedia = {};
  }
  if (!isPositiveFinite(probedMedia.duration_seconds)) {
    probedMedia.duration_seconds = videoDuration;
  }
  if (probeState !== "done") {
    probeState = "done";
  }
  updateTrimUi();
  updateEstimate();
}

// The web view may load an input yet report no usable duration (WebKitGTK
// does so for NUT files, for one): it cannot seek in it, so the preview turns
// to snapshot frames as when the input cannot be loaded at all.
function onPreviewMetadata() {
  if (!isPositiveFinite($("#trim-preview").duration)) {
    onPreviewError();
    return;
  }
  applyPreviewMetadata();
}

function onPreviewError() {
  trimPreviewMode = "snapshot";
  const start = parseOptionalFloat($("#trim-start").value);
  scheduleTrimSnapshot(start === null ? 0 : start);
}

function seekPreview(seconds) {
  if (trimPreviewMode === "snapshot") {
    scheduleTrimSnapshot(seconds);
    return;
  }
  const video = $("#trim-preview");
  const videoDuration = video.duration;
  if (!isPositiveFinite(videoDuration)) {
    return;
  }
  try {
    video.pause();
  } catch {
    // Ignored: the next seek tries again.
  }
  try {
    video.currentTime = clamp(seconds, 0, videoDuration);
  } catch {
    // Ignored.
  }
}

function scheduleTrimSnapshot(seconds) {
  const inputPath = chosenInputPath;
  if (inputPath.trim() === "") {
    return;
  }
  if (trimSnapshotTimer !== null) {
    clearTimeout(trimSnapshotTimer);
  }
  trimSnapshotTimer = setTimeout(() => {
    trimSnapshotTimer = null;
    requestTrimSnapshot(inputPath, seconds);
  }, SNAPSHOT_DELAY_MS);
}

function requestTrimSnapshot(inputPath, seconds) {
  trimSnapshotToken += 1;
  const token = trimSnapshotToken;
  if (trimSnapshotInFlight) {
    // One call at a time: keep only the latest position, asked for when the
    // outstanding call ends.
    trimSnapshotQueued = { inputPath, seconds, token };
    return;
  }
  sendTrimSnapshot(inputPath, seconds, token);
}

async function sendTrimSnapshot(inputPath, seconds, token) {
  trimSnapshotInFlight = true;
  try {
    const path = await invoke("trim_snapshot", { inputPath, timestampSeconds: seconds });
    // An answer overtaken by a later request (or by a new input) is not shown.
    if (token === trimSnapshotToken && typeof path === "string" && path !== "") {
      const img = $("#trim-preview-img");
      img.src = assetUrl(path);
      img.style.display = "block";
      $("#trim-preview").style.display = "none";
    }
  } catch (err) {
    appendLog("[ui] trim_snapshot fallito: " + errorText(err));
  } finally {
    trimSnapshotInFlight = false;
  }
  const next = trimSnapshotQueued;
  trimSnapshotQueued = null;
  if (next && next.token === trimSnapshotToken) {
    sendTrimSnapshot(next.inputPath, next.seconds, next.token);
  }
}

// ---------------------------------------------------------------------------
// Conversion control
// ---------------------------------------------------------------------------

function readRequest() {
  const trimOn = $("#trim-enable").checked;
  return {
    input_path: chosenInputPath,
    output_path: chosenOutputPath,
    container: $("#container").value,
    hw: $("#hw").value,
    vcodec: $("#vcodec").value,
    acodec: $("#acodec").value,
    video_bitrate_kbps: parseOptionalInt($("#vbitrate").value),
    audio_bitrate_kbps: parseOptionalInt($("#abitrate").value),
    rate_control: $("#rcmode").value,
    pass_count: parseOptionalInt($("#passes").value),
    framerate: parseOptionalString($("#fps").value),
    trim_start_seconds: trimOn ? parseOptionalFloat($("#trim-start").value) : null,
    trim_end_seconds: trimOn ? parseOptionalFloat($("#trim-end").value) : null,
  };
}

async function startConversion() {
  if (uiStatus === "running") {
    return;
  }
  // The paths are sent exactly as chosen; only a path of nothing but blanks
  // counts as none.
  const request = readRequest();
  if (request.input_path.trim() === "") {
    appendLog("[ui] Seleziona un file di input.");
    return;
  }
  if (request.output_path.trim() === "") {
    appendLog("[ui] Seleziona un percorso di output.");
    return;
  }
  setUiStatus("running");
  setRunning(true);
  setProgress(0, 0, "-");
  runOutputPath = request.output_path;
  appendLog("[ui] Avvio conversione: " + shownPath(request.input_path));
  try {
    await invoke("start_conversion", { request });
  } catch (err) {
    // Only this start was refused: the status keeps a second one from being
    // sent while a run of this page is going, so none is running now.
    runOutputPath = null;
    appendLog("[ui] Errore avvio: " + errorText(err));
    setRunning(false);
    setUiStatus("idle");
  }
}

async function cancelConversion() {
  try {
    await invoke("cancel_conversion", {});
    appendLog("[ui] Annullamento richiesto.");
  } catch (err) {
    appendLog("[ui] Errore annullamento: " + errorText(err));
  }
}

function setStartButton(label, variant) {
  const button = $("#btn-start");
  button.classList.remove("btn-dark", "btn-warning", "btn-success");
  button.classList.add(variant);
  const icon = document.createElement("i");
  icon.className = "bi bi-play-fill me-1";
  button.replaceChildren(icon, document.createTextNode(label));
}

function setProgressBarVariant(variant) {
  const bar = $("#progress-bar");
  bar.classList.remove("bg-dark", "bg-warning", "bg-success");
  bar.classList.add(variant);
}

// A new input, output path or container prepares the next run: the status
// display (and, for a new input or output, the progress display) returns to
// idle. While a conversion runs, both belong to it, and "Annulla" with them,
// until its done or error event.
function showIdleForNextRun(resetProgress) {
  if (uiStatus === "running") {
    return;
  }
  setUiStatus("idle");
  if (resetProgress) {
    setProgress(0, 0, "-");
  }
}

function setUiStatus(nextStatus) {
  uiStatus = nextStatus;
  if (nextStatus === "running") {
    $("#chip-state").textContent = "Stato: In corso";
    setStartButton("Converto", "btn-warning");
    setProgressBarVariant("bg-warning");
  } else if (nextStatus === "done") {
    $("#chip-state").textContent = "Stato: Convertito";
    setStartButton("Convertito", "btn-success");
    setProgressBarVariant("bg-success");
  } else {
    $("#chip-state").textContent = "Stato: Idle";
    setStartButton("Avvia", "btn-dark");
    setProgressBarVariant("bg-dark");
  }
}

function setRunning(isRunning) {
  $("#btn-start").disabled = false;
  $("#btn-cancel").disabled = !isRunning;
}

function setProgress(percent, seconds, speed) {
  const shown = typeof percent === "number" && Number.isFinite(percent) ? clamp(percent, 0, 100) : 0;
  $("#progress-bar").style.width = shown + "%";
  $('[role="progressbar"]').setAttribute("aria-valuenow", String(shown));
  $("#progress-label").textContent = Math.round(shown) + "%";
  $("#progress-time").textContent = formatDurationSeconds(seconds);
  const speedText = asText(speed);
  $("#progress-speed").textContent = speedText === "" ? "-" : speedText;
  if (typeof seconds === "number" && Number.isFinite(seconds)) {
    lastProgressSeconds = seconds;
  }
  if (speedText !== "") {
    lastProgressSpeed = speedText;
  }
}

function onConversionLog(payload) {
  if (typeof payload === "string") {
    appendLog(payload);
  }
}

function onConversionProgress(payload) {
  if (payload && typeof payload === "object" && !Array.isArray(payload)) {
    setProgress(payload.percent, payload.out_time_seconds, payload.speed);
  }
}

// "Convertito" stands beside the file that was written only: when the form
// names another output by now, the display returns to idle and the log says
// which file the run wrote.
function onConversionDone(payload) {
  const written = runOutputPath;
  runOutputPath = null;
  appendLog(asText(payload));
  setProgress(100, lastProgressSeconds, lastProgressSpeed);
  setRunning(false);
  if (written === null || written === chosenOutputPath) {
    setUiStatus("done");
  } else {
    appendLog("[ui] Conversione completata: " + shownPath(written));
    setUiStatus("idle");
  }
}

function onConversionError(payload) {
  runOutputPath = null;
  appendLog(asText(payload));
  setRunning(false);
  setUiStatus("idle");
}

// ---------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------

window.addEventListener("DOMContentLoaded", async () => {
  // 1. Preview.
  const video = $("#trim-preview");
  video.addEventListener("loadedmetadata", onPreviewMetadata);
  video.addEventListener("error", onPreviewError);

  // 2. Log.
  $("#btn-clear-log").addEventListener("click", clearLog);
  followLogWhenShown();

  // 3. Input, output and the controls tied to them.
  $("#btn-input").addEventListener("click", onInputClick);
  $("#btn-output").addEventListener("click", onOutputClick);
  $("#container").addEventListener("change", onContainerChange);
  $("#acodec").addEventListener("change", onAudioCodecChange);

  // 4. Trim.
  wireTrimControls();

  // 5. Rate control.
  $("#rcmode").addEventListener("change", onRateControlChange);

  // 6. Estimate.
  for (const id of ["#vbitrate", "#abitrate", "#rcmode", "#passes", "#fps"]) {
    const control = $(id);
    control.addEventListener("input", updateEstimate);
    control.addEventListener("change", updateEstimate);
  }

  // 7. Start and cancel.
  $("#convert-form").addEventListener("submit", (event) => {
    event.preventDefault();
    startConversion();
  });
  $("#btn-cancel").addEventListener("click", cancelConversion);

  // 8. Dropped files reach the page only through the shell's drop event.
  window.addEventListener("dragover", (event) => event.preventDefault());
  window.addEventListener("drop", (event) => event.preventDefault());

  // 9. ffmpeg.
  await refreshFfmpegInfo();

  // 10. Initial display.
  setUiStatus("idle");
  setRunning(false);
  if ($("#acodec").value === "copy") {
    $("#abitrate").disabled = true;
  }
  if ($("#rcmode").value === "cbr") {
    $("#passes").disabled = true;
  }
  updateTrimUi();
  updateEstimate();

  // 11. Events.
  await listen("zelvo://file-drop", (payload) => {
    if (!payload || typeof payload !== "object") {
      return;
    }
    handleDroppedPaths(payload.paths, payload.unusableNames);
  });
  await listen("conversion://log", onConversionLog);
  await listen("conversion://progress", onConversionProgress);
  await listen("conversion://done", onConversionDone);
  await listen("conversion://error", onConversionError);
});

export {
  $,
  appendLog,
  formatDurationSeconds,
  formatBytes,
  parseOptionalInt,
  parseOptionalFloat,
  parseOptionalString,
  splitPath,
  stripExtension,
  suggestedOutputPath,
};
