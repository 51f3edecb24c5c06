// The burn page: logs in through the job API, collects files and folders
// (picked or dropped, the folder structure kept), uploads them as streams
// of the browser's File objects, sets the options, burns and follows the
// job's events. Everything it does is a request of the documented API.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const texts = {};
  document.querySelectorAll("#texts [data-key]").forEach((e) => { texts[e.dataset.key] = e.textContent; });

  // What a disc of each medium holds, for the "space left" figure: the
  // server's list of media replaces this when it answers.
  let capacity = { "CD-R": 360000 * 2048 };
  const stages = ["waitingForDrive", "waitingForDisc", "makingImage", "writing", "fixating", "verifying"];

  let items = [];          // {path, file} in burn order
  let quotaBytes = null;   // what the session may still take
  let upload = null;       // the XMLHttpRequest in flight
  let events = null;       // the EventSource of the job
  let cancelled = false;
  let notes = [];          // names the disc shows otherwise, as the server told
  let lastEventId = 0;     // the job's last event the page has seen
  let jobKind = "";        // "burnSession", "burnCopy", "blank"
  let writingBegun = false; // the job got as far as writing: a disc it left is spoilt
  let writerNo = 0;        // the writer the job holds (from 1), once reserved
  let serverStarted = null; // when the server the job runs on started (/api/info)
  let jobFollowed = false; // a job of the log-in runs and the page follows it
  let leaving = false;     // the page is being left: a stream it loses is no news

  // --- the page's language ---------------------------------------------
  // Numbers, sizes, dates and the server's codes in the page's language.
  const lang = document.documentElement.lang || "en";
  const oneDecimal = new Intl.NumberFormat(lang, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  const whole = new Intl.NumberFormat(lang, { maximumFractionDigits: 0 });
  const sizeUnits = lang === "fr" ? ["o", "Ko", "Mo", "Go"] : ["B", "KB", "MB", "GB"];

  function human(bytes) {
    if (bytes === null || bytes === undefined) return "?";
    let i = 0;
    let n = bytes;
    while (Math.abs(n) >= 1024 && i < sizeUnits.length - 1) { n /= 1024; ++i; }
    return (i === 0 ? whole.format(n) : oneDecimal.format(n)) + "\u00a0" + sizeUnits[i];
  }

  // A text of the page with its "{name}" blanks filled from values.
  function fill(text, values) {
    return text.replace(/\{(\w+)\}/g, (all, name) =>
      values && values[name] !== undefined ? String(values[name]) : all);
  }

  // What the server said, in the page's language: its code's own text
  // where the page has one, else the server's text as it came.
  function plain(code, values, text) {
    const own = code ? texts["code." + code] : undefined;
    return own !== undefined ? fill(own, values) : (text || "");
  }

  // A failed request's error in the page's language.
  function errorText(err) { return plain(err.code, err.values, err.message); }

  function kind() { return document.querySelector("input[name=kind]:checked").value; }

  async function api(method, path, body) {
    const init = { method: method, credentials: "same-origin", headers: {} };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const response = await fetch("/api/" + path, init);
    let json = {};
    try { json = await response.json(); } catch (e) { /* no body */ }
    if (!response.ok) {
      const err = new Error(json.error || response.status + " " + response.statusText);
      err.status = response.status;
      err.code = json.code;
      err.values = json.values;
      throw err;
    }
    return json;
  }

  function encodePath(path) { return path.split("/").map(encodeURIComponent).join("/"); }

  // --- logging in ---------------------------------------------------------

  async function showLogin() {
    $("login").hidden = false;
    $("project").hidden = true;
    try {
      const info = await api("GET", "info");
      $("anonymousButton").hidden = !info.anonymousUse;
      offerMedia(info.media);
    } catch (e) { /* the button stays hidden */ }
  }

  // The media the server writes, in its order; a CD keeps its label.
  function offerMedia(media) {
    if (!Array.isArray(media) || media.length === 0) return;
    const select = $("medium");
    const chosen = select.value;
    const cdLabel = select.querySelector("option[value='CD-R']").textContent;
    select.textContent = "";
    capacity = {};
    media.forEach((m) => {
      const option = document.createElement("option");
      option.value = m.name;
      option.textContent = m.name === "CD-R" ? cdLabel : m.name;
      select.appendChild(option);
      capacity[m.name] = m.bytes;
    });
    if (capacity[chosen] !== undefined) select.value = chosen;
    render();
  }

  // The server's greeting says what it offers; the page offers no more.
  function applyFeatures(features) {
    if (!features) return;
    const number = (name) => {
      const f = features.find((x) => x.startsWith(name + " "));
      return f ? Number(f.split(" ")[1]) : null;
    };
    const maxCopies = number("maxCopies");
    $("copies").max = String(maxCopies || 1);
    const maxSpeed = number("maxSpeed");
    if (maxSpeed) $("speed").max = String(maxSpeed);
    const defaultSpeed = number("defaultSpeed");
    if (defaultSpeed) $("speed").value = String(defaultSpeed);
    $("verify").disabled = !features.includes("verify");
    $("verify").checked = features.includes("verify");  // where the server can check the disc, it does
    if (!features.includes("DVDplusRWSupport"))
      document.querySelectorAll("#medium option:not([value='CD-R'])").forEach((o) => o.remove());
    document.querySelector("input[name=kind][value=audio]").disabled = !features.includes("audioCDSupport");
  }

  async function loggedIn(answer) {
    $("login").hidden = true;
    $("project").hidden = false;
    $("who").textContent = answer.anonymous ? texts.anonymous : texts.loggedInAs + " " + answer.user;
    applyFeatures(answer.features);
    await refreshQuota();
    showOtherJobs(!answer.anonymous);
    focusProject();
    rememberServer();
    refreshRecent();
  }

  async function logIn(body) {
    $("loginError").textContent = "";
    try {
      await loggedIn(await api("POST", "login", body));
    } catch (e) {
      $("loginError").textContent = errorText(e);
    }
  }

  $("loginForm").addEventListener("submit", (e) => {
    e.preventDefault();
    logIn({ user: $("user").value, password: $("password").value });
  });
  $("anonymousButton").addEventListener("click", () => logIn({ anonymous: true }));
  // A new account's password goes by mail, never to the page.
  $("registerForm").addEventListener("submit", async (e) => {
    e.preventDefault();
    const result = $("registerResult");
    result.textContent = "";
    result.className = "";
    const eMail = $("eMail").value;
    try {
      await api("POST", "register", { user: $("newUser").value, email: eMail, lang: lang });
      result.textContent = texts.mailed + " " + eMail;
    } catch (err) {
      result.textContent = errorText(err);
      result.className = "error";
    }
  });
  $("logoutButton").addEventListener("click", async () => {
    try { await api("POST", "logout"); } catch (e) { /* gone already */ }
    items = [];
    render();
    showLogin();
  });

  async function refreshQuota() {
    try {
      const s = await api("GET", "session");
      const used = s.open ? s.sizeInKBytes * 1024 : 0;
      quotaBytes = s.maxKBytesPerSession * 1024 - used;
      if (s.spoolFreeKBytes !== undefined) quotaBytes = Math.min(quotaBytes, s.spoolFreeKBytes * 1024);
    } catch (e) {
      quotaBytes = null;
    }
    render();
  }

  // --- the list ------------------------------------------------------------

  function add(path, file) {
    path = path.replace(/^\/+/, "");
    if (!path) return;
    items = items.filter((i) => i.path !== path);
    items.push({ path: path, file: file });
  }

  function render() {
    const body = $("files");
    body.textContent = "";
    let total = 0;
    items.forEach((item, index) => {
      total += item.file.size;
      const row = document.createElement("tr");
      const name = document.createElement("td");
      name.textContent = item.path;
      const size = document.createElement("td");
      size.textContent = human(item.file.size);
      const actions = document.createElement("td");
      const button = (label, action) => {
        const b = document.createElement("button");
        b.type = "button";
        b.textContent = label;
        b.setAttribute("aria-label", label + " " + item.path);  // "Remove photo.jpg", not five "Remove"s
        b.addEventListener("click", action);
        actions.appendChild(b);
      };
      if (kind() === "audio") {
        button(texts.up, () => { if (index > 0) { items.splice(index - 1, 0, items.splice(index, 1)[0]); render(); } });
        button(texts.down, () => { if (index < items.length - 1) { items.splice(index + 1, 0, items.splice(index, 1)[0]); render(); } });
      }
      button(texts.remove, () => { items.splice(index, 1); render(); focusAfterRemove(index); });
      row.append(name, size, actions);
      body.appendChild(row);
    });
    $("total").textContent = human(total);
    const disc = capacity[$("medium").value] - total;
    $("discLeft").textContent = disc < 0 ? texts.tooBig + " (" + human(-disc) + ")" : human(disc);
    $("quotaLeft").textContent = quotaBytes === null ? "?" :
        (quotaBytes - total < 0 ? texts.tooBig + " (" + human(total - quotaBytes) + ")" : human(quotaBytes - total));
    document.querySelectorAll(".dataOnly").forEach((e) => { e.hidden = kind() !== "data"; });
    showChecks();
  }

  $("addFiles").addEventListener("change", (e) => {
    for (const f of e.target.files) add(f.name, f);
    e.target.value = "";
    render();
  });
  $("addFolder").addEventListener("change", (e) => {
    // webkitRelativePath begins with the folder's own name, which is kept.
    for (const f of e.target.files) add(f.webkitRelativePath || f.name, f);
    e.target.value = "";
    render();
  });
  document.querySelectorAll("input[name=kind]").forEach((r) => r.addEventListener("change", render));
  $("medium").addEventListener("change", render);
  $("clearButton").addEventListener("click", () => { items = []; render(); });

  // Dropped folders are walked entry by entry so that their structure is kept.
  function readEntry(entry, into) {
    return new Promise((resolve) => {
      if (entry.isFile) {
        entry.file((f) => { into.push({ path: entry.fullPath, file: f }); resolve(); }, () => resolve());
      } else if (entry.isDirectory) {
        const reader = entry.createReader();
        const all = [];
        const next = () => reader.readEntries(async (batch) => {
          if (batch.length === 0) {
            for (const child of all) await readEntry(child, into);
            resolve();
          } else {
            all.push(...batch);
            next();
          }
        }, () => resolve());
        next();
      } else {
        resolve();
      }
    });
  }

  const zone = document.body;
  zone.addEventListener("dragover", (e) => { e.preventDefault(); $("dropZone").classList.add("over"); });
  zone.addEventListener("dragleave", () => $("dropZone").classList.remove("over"));
  zone.addEventListener("drop", async (e) => {
    e.preventDefault();
    $("dropZone").classList.remove("over");
    const found = [];
    const entries = [];
    for (const item of e.dataTransfer.items) {
      const entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
      if (entry) entries.push(entry);
      else if (item.kind === "file") found.push({ path: item.getAsFile().name, file: item.getAsFile() });
    }
    for (const entry of entries) await readEntry(entry, found);
    for (const f of found) add(f.path, f.file);
    render();
  });


  // --- checks before the upload ----------------------------------------------
  // What the server would refuse only after the upload (a list larger than
  // the disc or the quota, a file that is not of the disc's kind, a field
  // out of range) is found here first: Burn stays disabled and says why.
  const checkTexts = {};
  document.querySelectorAll("#checkTexts [data-key]").forEach((e) => { checkTexts[e.dataset.key] = e.textContent; });
  const kAudioCDSeconds = 80 * 60;  // what a CD-R holds as audio
  const kImageSignatures = ["CD001", "BEA01", "NSR02", "NSR03", "TEA01", "BOOT2", "CDW02"];
  const inspected = new WeakMap();  // File -> {kindName: {ok, seconds}} once known
  let inspecting = 0;
  let jobActive = false;  // from Burn to the result: the button is the job's

  async function bytesOf(file, from, n) {
    return new Uint8Array(await file.slice(from, from + n).arrayBuffer());
  }
  const text = (b, at, n) => String.fromCharCode(...b.subarray(at, at + n));
  const le = (b, at, n) => { let v = 0; for (let i = n - 1; i >= 0; --i) v = v * 256 + b[at + i]; return v; };

  // A WAV: RIFF WAVE, its "fmt " chunk's byte rate and its "data" chunk's size.
  function wavSeconds(b, size) {
    if (b.length < 12 || !["RIFF", "RF64"].includes(text(b, 0, 4)) || text(b, 8, 4) !== "WAVE") return null;
    let rate = 0;
    for (let at = 12; at + 8 <= b.length;) {
      const id = text(b, at, 4);
      const n = le(b, at + 4, 4);
      if (id === "fmt " && at + 16 <= b.length) rate = le(b, at + 16, 4);
      if (id === "data") return rate > 0 ? Math.min(n, size - at - 8) / rate : null;
      at += 8 + n + (n & 1);
    }
    return null;
  }

  // MP3 (layer III): three frame headers in a row, each where the one
  // before ends (random bytes show a lone header now and then, never a
  // chain); the length from the first one's bit rate, so a variable rate
  // file is an estimate. b begins after any ID3v2 tag, size counts from there.
  function mp3Seconds(b, size) {
    const kbits = { 3: [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
                    2: [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160] };
    const rates = { 3: [44100, 48000, 32000], 2: [22050, 24000, 16000], 0: [11025, 12000, 8000] };
    const frame = (i) => {
      if (i + 4 > b.length || b[i] !== 0xff || (b[i + 1] & 0xe0) !== 0xe0) return null;
      const version = (b[i + 1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
      const rateIndex = b[i + 2] >> 4;
      const sampling = (b[i + 2] >> 2) & 3;
      if (version === 1 || ((b[i + 1] >> 1) & 3) !== 1 || rateIndex === 0 || rateIndex === 15 || sampling === 3)
        return null;
      const kbit = kbits[version === 3 ? 3 : 2][rateIndex];
      const rate = rates[version][sampling];
      return { kbit: kbit, length: Math.floor((version === 3 ? 144000 : 72000) * kbit / rate) + ((b[i + 2] >> 1) & 1) };
    };
    for (let i = 0; i + 4 <= b.length; ++i) {
      const first = frame(i);
      if (!first) continue;
      const second = frame(i + first.length);
      if (!second || !frame(i + first.length + second.length)) continue;
      return (size - i) * 8 / (first.kbit * 1000);
    }
    return null;
  }

  // Ogg Vorbis: the identification header's sample rate and the last
  // page's granule position.
  function oggSeconds(head, tail) {
    if (text(head, 0, 4) !== "OggS") return null;
    const v = text(head, 28, 7);
    if (v !== "\u0001vorbis") return null;
    const rate = le(head, 40, 4);
    for (let i = tail.length - 14; i >= 0; --i) {
      if (tail[i] === 0x4f && text(tail, i, 4) === "OggS") {
        const granule = le(tail, i + 6, 6);
        return rate > 0 ? granule / rate : null;
      }
    }
    return null;
  }

  // What a file is for the chosen kind of disc: {ok, seconds}.
  async function inspect(file, k) {
    if (k === "data") return { ok: true };
    if (k === "image") {
      if (file.size < 32774) return { ok: false };
      return { ok: kImageSignatures.includes(text(await bytesOf(file, 32769, 5), 0, 5)) };
    }
    const head = await bytesOf(file, 0, 65536);
    let seconds = wavSeconds(head, file.size);
    if (seconds === null) seconds = oggSeconds(head, await bytesOf(file, Math.max(0, file.size - 65536), 65536));
    if (seconds === null) {
      const tag = text(head, 0, 3) === "ID3" && head.length >= 10
          ? 10 + (((head[6] & 127) << 21) | ((head[7] & 127) << 14) | ((head[8] & 127) << 7) | (head[9] & 127)) : 0;
      seconds = mp3Seconds(tag ? await bytesOf(file, tag, 65536) : head, file.size - tag);
    }
    return seconds === null ? { ok: false } : { ok: true, seconds: seconds };
  }

  function inspectAll() {
    const k = kind();
    for (const item of items) {
      const known = inspected.get(item.file) || {};
      if (known[k] !== undefined) continue;
      known[k] = null;  // on its way
      inspected.set(item.file, known);
      ++inspecting;
      inspect(item.file, k).catch(() => ({ ok: false })).then((r) => {
        known[k] = r;
        --inspecting;
        render();
      });
    }
  }

  function verdict(item) {
    const known = inspected.get(item.file);
    return known ? known[kind()] : undefined;
  }

  function clock(seconds) {
    const s = Math.ceil(seconds);
    return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
  }

  // A number field against its own limits, named by its label.
  function fieldProblem(id) {
    const input = $(id);
    const value = Number(input.value);
    const min = Number(input.min), max = Number(input.max);
    if (input.value !== "" && Number.isInteger(value) && value >= min && value <= max) return null;
    const name = document.querySelector("label[for=" + id + "]").textContent;
    return name + ": " + checkTexts.wholeNumber + " " + min + " " + checkTexts.to + " " + max;
  }

  // The reasons Burn cannot start now, each a sentence; the larger medium
  // that would take the list, if the server writes one.
  function blockers() {
    const k = kind();
    const reasons = [];
    let larger = null;
    const total = items.reduce((n, i) => n + i.file.size, 0);
    items.forEach((item) => {
      const v = verdict(item);
      if (v && !v.ok) reasons.push(item.path + " " + (k === "image" ? checkTexts.notImage : checkTexts.notAudio));
    });
    if (inspecting > 0) reasons.push(checkTexts.checking);
    const medium = $("medium").value;
    if (k === "audio") {
      const seconds = items.reduce((n, i) => n + ((verdict(i) || {}).seconds || 0), 0);
      $("total").textContent = human(total) + " · " + clock(seconds) + " " + checkTexts.minutes;
      $("discLeft").textContent = seconds > kAudioCDSeconds
          ? texts.tooBig + " (" + clock(seconds - kAudioCDSeconds) + " " + checkTexts.minutes + ")"
          : clock(kAudioCDSeconds - seconds) + " " + checkTexts.minutes;
      if (seconds > kAudioCDSeconds)
        reasons.push(checkTexts.overMinutes + ": " + clock(seconds) + " " + checkTexts.of + " " + clock(kAudioCDSeconds));
    } else if (capacity[medium] !== undefined && total > capacity[medium]) {
      reasons.push(checkTexts.overDisc + ": " + human(total) + " " + checkTexts.of + " " + human(capacity[medium]));
      const fits = Object.keys(capacity).filter((m) => capacity[m] >= total &&
                                                       $("medium").querySelector("option[value='" + m + "']"));
      fits.sort((a, b) => capacity[a] - capacity[b]);
      if (fits.length) larger = fits[0];
    }
    if (quotaBytes !== null && total > quotaBytes)
      reasons.push(checkTexts.overQuota + ": " + human(total) + " " + checkTexts.of + " " + human(quotaBytes));
    for (const id of ["copies", "speed"]) {
      const problem = fieldProblem(id);
      if (problem) reasons.push(problem);
    }
    return { reasons: reasons, larger: larger };
  }

  function showChecks() {
    inspectAll();
    const found = blockers();
    $("blockers").replaceChildren(...found.reasons.map((t) => {
      const li = document.createElement("li");
      li.textContent = t;
      return li;
    }));
    // While a job runs the button belongs to it.
    if (!jobActive) $("burnButton").disabled = found.reasons.length > 0;
    $("largerOffer").hidden = found.larger === null;
    if (found.larger !== null) {
      $("largerButton").textContent = checkTexts.useLarger + " " + found.larger + " (" + human(capacity[found.larger]) + ")";
      $("largerButton").dataset.medium = found.larger;
    }
    return found.reasons.length === 0;
  }

  $("largerButton").addEventListener("click", () => {
    $("medium").value = $("largerButton").dataset.medium;
    render();
    $("medium").focus();
  });
  for (const id of ["copies", "speed"]) $(id).addEventListener("input", () => showChecks());


  // --- accessibility -----------------------------------------------------------
  // The focus goes where the user's next step is, and what changes out of
  // sight (a stage, the instruction to insert a disc) is read out once.

  // After logging in: the heading of what comes next, so that a screen
  // reader starts there and Tab goes on to the kind of disc.
  function focusProject() {
    if (document.activeElement && document.activeElement !== document.body &&
        !$("login").contains(document.activeElement)) return;
    $("projectTitle").focus();
  }

  // After Remove: the same place in the list (the next file's Remove, or
  // the last one's), or "Add files" once the list is empty.
  function focusAfterRemove(index) {
    const buttons = document.querySelectorAll("#files tr");
    if (buttons.length === 0) { $("addFiles").focus(); return; }
    const row = buttons[Math.min(index, buttons.length - 1)];
    const remove = row.querySelectorAll("button");
    remove[remove.length - 1].focus();
  }

  let lastAnnounced = "";
  function announce(text) {
    if (!text || text === lastAnnounced) return;
    lastAnnounced = text;
    $("announce").textContent = text;
  }

  // The visible name of a stage's row, in the page's language.
  function stageName(name) {
    const label = document.querySelector("label[for=stage-" + name + "]");
    return label ? label.textContent : "";
  }


  // --- honest progress -----------------------------------------------------------
  // Waits show how long they have lasted (or the queue's countdown), never
  // a made-up percentage; writing shows its speed and the time left from
  // the percent events as they come; Cancel says when it can no longer
  // stop anything; the Verifying row appears only when the disc is checked.
  const progressTexts = {};
  document.querySelectorAll("#progressTexts [data-key]").forEach((e) => { progressTexts[e.dataset.key] = e.textContent; });
  const kCdSpeedBytes = 153600;  // 1x for a CD, bytes a second
  let stageClock = null;         // {stage, since, timer}
  let queueStart = null;         // the queue's expected start, ms since the epoch
  let writeStart = null;         // {at, percent} of the first writing percent
  let jobBytes = 0;
  let lastHint = "";
  let currentStage = "";

  function note(stage, text) {
    const row = document.querySelector("tr[data-stage=" + stage + "] .note");
    if (row) row.textContent = text;
  }

  function progressBegins() {
    jobBytes = items.reduce((n, i) => n + i.file.size, 0);
    writeStart = null;
    queueStart = null;
    currentStage = "";
    $("cancelNote").textContent = "";
    document.querySelectorAll("#progressArea .note").forEach((n) => { delete n.dataset.text; delete n.dataset.rank; });
    document.querySelector("tr[data-stage=verifying]").hidden = !$("verify").checked;
    if ($("notifyDone").checked && window.Notification && Notification.permission === "default")
      Notification.requestPermission();
    $("progressArea").scrollIntoView({ block: "start" });
    $("progressTitle").focus({ preventScroll: true });
  }

  // A wait's note: the queue's countdown while there is one, else how long
  // it has lasted; kept up to date every second.
  function tickWait() {
    if (!stageClock) return;
    const seconds = (Date.now() - stageClock.since) / 1000;
    if (stageClock.stage === "waitingForDrive" && queueStart !== null) {
      const rank = document.querySelector("tr[data-stage=waitingForDrive] .note").dataset.rank || "";
      note("waitingForDrive", rank + progressTexts.startsIn + " " + clock(Math.max(0, (queueStart - Date.now()) / 1000)));
    } else if (stageClock.stage === "waitingForDisc") {
      if (countdown) return;  // the instruction's own countdown says it
      const row = document.querySelector("tr[data-stage=waitingForDisc] .note");
      const text = row.dataset.text || "";
      row.textContent = (text ? text + " – " : "") + progressTexts.waited + " " + clock(seconds);
    } else {
      note(stageClock.stage, progressTexts.waited + " " + clock(seconds));
    }
  }

  function stopClock() {
    if (stageClock) clearInterval(stageClock.timer);
    stageClock = null;
  }

  function stageBegan(stage) {
    if (stage === currentStage) return;
    currentStage = stage;
    stopClock();
    if (stage.startsWith("waiting")) {
      stageClock = { stage: stage, since: Date.now(), timer: setInterval(tickWait, 1000) };
      tickWait();
    }
    if (stage === "writing" || stage === "fixating" || stage === "verifying") {
      // From here the disc is being written: a cancel would spoil it, and
      // the server goes on; the button says so instead of doing nothing.
      $("cancelButton").disabled = true;
      $("cancelNote").textContent = progressTexts.noCancel;
    }
    if (stage === "verifying") document.querySelector("tr[data-stage=verifying]").hidden = false;
  }

  function queueEstimate(d) {
    const row = document.querySelector("tr[data-stage=waitingForDrive] .note");
    row.dataset.rank = texts.rank + ": " + d.rank + ", ";
    if (d.estimatedStart) queueStart = d.estimatedStart * 1000;
    else if (d.waitSeconds !== undefined) queueStart = Date.now() + d.waitSeconds * 1000;
    tickWait();
  }

  function percentSeen(stage, percent) {
    if (stage !== "writing") return;
    const now = Date.now();
    if (writeStart === null || percent < writeStart.percent) { writeStart = { at: now, percent: percent }; return; }
    const done = percent - writeStart.percent;
    const seconds = (now - writeStart.at) / 1000;
    if (done <= 0 || seconds < 1) return;
    const rate = done / seconds;  // percent a second
    const bytesPerSecond = rate / 100 * jobBytes;
    let text = percent + " % · " + human(bytesPerSecond) + "/s";
    if (jobBytes > 0) text += " (" + (bytesPerSecond / kCdSpeedBytes).toFixed(1) + "×)";
    text += " · " + clock((100 - percent) / rate) + " " + progressTexts.left;
    note("writing", text);
  }

  function hintSeen(text) {
    lastHint = text;
    if (currentStage === "verifying") note("verifying", text);
  }

  function jobEnded(ok, text) {
    stopClock();
    $("cancelNote").textContent = "";
    const verifyRow = document.querySelector("tr[data-stage=verifying]");
    if (!verifyRow.hidden && currentStage === "verifying") {
      const said = document.querySelector("tr[data-stage=verifying] .note").textContent;
      note("verifying", (said ? said + " – " : "") + (ok ? progressTexts.verified : progressTexts.verifyFailed));
    }
    announce((ok ? texts.done : texts.failed) + ": " + text);
    if ($("notifyDone").checked && window.Notification && Notification.permission === "granted")
      new Notification(ok ? progressTexts.ready : texts.failed, { body: text });
  }


  // --- the other jobs ----------------------------------------------------------
  // What the command line client does beside burning a list: copy the
  // reader's CD, blank a rewritable disc, keep a session to burn it again
  // without a new upload, the saved projects, a new password. Each job is
  // followed like a burn, in the same progress.
  const jobTexts = {};
  document.querySelectorAll("#jobTexts [data-key]").forEach((e) => { jobTexts[e.dataset.key] = e.textContent; });
  let withAccount = false;

  // The session a burn opens: named (and so kept) when a name is given.
  function sessionRequest() {
    const name = $("keepName").value.trim();
    return withAccount && name ? { name: name } : {};
  }

  function showOtherJobs(account) {
    withAccount = account;
    $("keptPart").hidden = !account;
    $("keepPart").hidden = !account;
    if (account) refreshKept();
  }

  function listInto(list, names, actions) {
    if (names.length === 0) {
      const li = document.createElement("li");
      li.textContent = jobTexts.none;
      list.replaceChildren(li);
      return;
    }
    list.replaceChildren(...names.map((name) => {
      const li = document.createElement("li");
      const label = document.createElement("span");
      label.textContent = name + " ";
      li.appendChild(label);
      actions.forEach(([text, act]) => {
        const b = document.createElement("button");
        b.type = "button";
        b.textContent = text;
        b.setAttribute("aria-label", text + " " + name);
        b.addEventListener("click", () => act(name));
        li.appendChild(b);
      });
      return li;
    }));
  }

  async function refreshKept() {
    if (!withAccount) return;
    try {
      const kept = await api("GET", "sessions");
      listInto($("keptSessions"), kept.sessions || [], [[jobTexts.burnAgain, burnAgain], [jobTexts.remove, removeKept]]);
    } catch (e) { /* a job holds the log-in: the list stays as it was */ }
    try {
      const p = await api("GET", "projects");
      const names = (p.projects || []).map((x) => (typeof x === "string" ? x : x.name));
      listInto($("projects"), names, [[jobTexts.load, loadProject]]);
    } catch (e) { /* as above */ }
  }

  // The progress of a job that uploads nothing.
  function beginJob() {
    $("result").textContent = "";
    $("result").className = "";
    notes = [];
    $("resultNotes").replaceChildren();
    cancelled = false;
    jobActive = true;
    $("burnButton").disabled = true;
    $("cancelButton").disabled = false;
    $("progressArea").hidden = false;
    $("uploadProgress").value = 100;
    stages.forEach((s) => setStage(s, 0, ""));
    progressBegins();
  }

  function burnOptions() {
    const options = {
      copies: Number($("copies").value), speed: Number($("speed").value), verify: $("verify").checked,
      simulate: $("simulate").checked, medium: $("medium").value,
    };
    Object.assign(options, { joliet: $("joliet").checked, rockRidge: $("rockRidge").checked,
                             closeDisc: $("closeDisc").checked });
    if ($("volumeID").value) options.volumeID = $("volumeID").value;
    return options;
  }

  async function runJob(start) {
    if (!showChecksForJob()) return;
    beginJob();
    try {
      await start();
      follow();
    } catch (e) {
      showResult(false, e.message);
    }
  }

  // Copies and Speed must be right for these jobs too; the list does not matter.
  function showChecksForJob() {
    const problems = ["copies", "speed"].map(fieldProblem).filter((p) => p);
    $("blockers").replaceChildren(...problems.map((t) => {
      const li = document.createElement("li");
      li.textContent = t;
      return li;
    }));
    return problems.length === 0;
  }

  // A kept session burnt again: opened as it is, nothing uploaded.
  function burnAgain(name) {
    return runJob(async () => {
      await api("POST", "sessions", { name: name, open: true });
      await api("POST", "options", burnOptions());
      await api("POST", "burn", { multisession: $("multisession").checked });
    });
  }

  async function removeKept(name) {
    try { await api("DELETE", "sessions/" + encodeURIComponent(name)); } catch (e) { showResult(false, e.message); }
    refreshKept();
  }

  async function loadProject(name) {
    try {
      await api("GET", "projects/" + encodeURIComponent(name));
      await refreshQuota();
      refreshKept();
    } catch (e) {
      showResult(false, e.message);
    }
  }

  $("copyButton").addEventListener("click", () => runJob(async () => {
    await api("POST", "options", burnOptions());
    await api("POST", "copy", {});
  }));
  $("blankButton").addEventListener("click", () => runJob(async () => {
    await api("POST", "options", { speed: Number($("speed").value) });
    await api("POST", "blank", { mode: $("blankMode").value });
  }));

  // Multisession leaves the disc open; closing it ends that: one or the other.
  $("multisession").addEventListener("change", () => { if ($("multisession").checked) $("closeDisc").checked = false; });
  $("closeDisc").addEventListener("change", () => { if ($("closeDisc").checked) $("multisession").checked = false; });

  $("passwordForm").addEventListener("submit", async (e) => {
    e.preventDefault();
    const result = $("passwordResult");
    result.className = "";
    if ($("newPassword").value !== $("newPasswordAgain").value) {
      result.textContent = jobTexts.passwordsDiffer;
      result.className = "error";
      $("newPasswordAgain").focus();
      return;
    }
    try {
      await api("POST", "password", { password: $("newPassword").value });
      result.textContent = jobTexts.passwordChanged;
      $("newPassword").value = $("newPasswordAgain").value = "";
    } catch (err) {
      result.textContent = err.message;
      result.className = "error";
    }
  });

  // --- burning -------------------------------------------------------------

  function setStage(name, percent, note) {
    const row = document.querySelector("tr[data-stage=" + name + "]");
    if (!row) return;
    const bar = row.querySelector("progress");
    if (percent === null) {
      bar.removeAttribute("value");  // a wait: the bar moves, no figure is made up
      bar.removeAttribute("aria-valuenow");
    } else {
      bar.value = percent;
      bar.setAttribute("aria-valuenow", String(percent));
    }
    if (note !== undefined) row.querySelector(".note").textContent = note;
  }

  function finishEarlierStages(name) {
    const at = stages.indexOf(name);
    for (let i = 0; i < at; ++i) {
      const bar = $("stage-" + stages[i]);
      if (bar.value > 0 || i < 2) setStage(stages[i], 100);
    }
  }

  function showResult(ok, text) {
    const result = $("result");
    result.className = ok ? "ok" : "failed";
    result.textContent = (ok ? texts.done : texts.failed) + ": " + text;
    // Each name that had to be shortened or changed on the disc, one a line.
    $("resultNotes").replaceChildren(...notes.map((t) => {
      const li = document.createElement("li");
      li.textContent = t;
      return li;
    }));
    jobActive = false;
    $("burnButton").disabled = false;
    $("cancelButton").disabled = true;
    jobFollowed = false;
    if (events) { events.close(); events = null; }
    refreshQuota();
    // A data disc that was written has a receipt: offered for download.
    if (kind() === "data") {
      fetch("/api/receipt", { credentials: "same-origin" })
        .then((r) => { $("receiptLink").hidden = !r.ok; })
        .catch(() => { $("receiptLink").hidden = true; });
    }
    refreshRecent();
  }

  // One PUT of a File: the browser streams it from disk.
  function put(path, file, done, total) {
    return new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      upload = xhr;
      xhr.open("PUT", "/api/" + path);
      xhr.upload.onprogress = (e) => {
        const percent = total > 0 ? Math.floor(100 * (done + e.loaded) / total) : 100;
        $("uploadProgress").value = percent;
        $("uploadProgress").setAttribute("aria-valuenow", String(percent));
        $("uploadText").textContent = human(done + e.loaded) + " / " + human(total);
      };
      xhr.onload = () => {
        upload = null;
        let json = {};
        try { json = JSON.parse(xhr.responseText); } catch (e) { /* none */ }
        if (xhr.status >= 200 && xhr.status < 300) resolve(json);
        else reject(new Error(json.error || String(xhr.status)));
      };
      xhr.onerror = () => { upload = null; reject(new Error("upload failed")); };
      xhr.onabort = () => { upload = null; reject(new Error(texts.cancelled)); };
      xhr.send(file);
    });
  }

  async function burn() {
    $("result").textContent = "";
    $("result").className = "";
    notes = [];
    $("resultNotes").replaceChildren();
    $("receiptLink").hidden = true;
    if (items.length === 0) return showResult(false, texts.empty);
    if (kind() === "image" && items.length !== 1) return showResult(false, texts.oneImage);
    if (!showChecks()) return;
    jobActive = true;
    cancelled = false;
    $("burnButton").disabled = true;
    $("cancelButton").disabled = false;
    $("progressArea").hidden = false;
    $("uploadProgress").value = 0;
    stages.forEach((s) => setStage(s, 0, ""));
    progressBegins();
    const total = items.reduce((n, i) => n + i.file.size, 0);
    try {
      await openSessionShowingPlace(sessionRequest());
      let done = 0;
      if (kind() === "data") {
        const dirs = new Set();
        for (const item of items) {
          const parts = item.path.split("/");
          for (let i = 1; i < parts.length; ++i) dirs.add(parts.slice(0, i).join("/"));
        }
        for (const dir of [...dirs].sort()) await api("POST", "dirs/" + encodePath(dir));
        for (const item of items) {
          if (cancelled) throw new Error(texts.cancelled);
          const mtime = Math.floor(item.file.lastModified / 1000);
          await put("files/" + encodePath(item.path) + "?mode=644&mtime=" + mtime, item.file, done, total);
          done += item.file.size;
        }
      } else if (kind() === "audio") {
        for (const item of items) {
          if (cancelled) throw new Error(texts.cancelled);
          const ext = item.path.toLowerCase().split(".").pop();
          const k = ext === "mp3" ? "mp3" : ext === "ogg" ? "ogg" : "wav";
          await put("tracks?kind=" + k, item.file, done, total);
          done += item.file.size;
        }
      } else {
        await put("image", items[0].file, 0, total);
      }
      $("uploadProgress").value = 100;
      $("uploadProgress").setAttribute("aria-valuenow", "100");
      const options = {
        copies: Number($("copies").value), speed: Number($("speed").value), verify: $("verify").checked,
        simulate: $("simulate").checked, medium: $("medium").value,
      };
      if (kind() === "data") {
        Object.assign(options, { joliet: $("joliet").checked, rockRidge: $("rockRidge").checked,
                                 closeDisc: $("closeDisc").checked });
        if ($("volumeID").value) options.volumeID = $("volumeID").value;
      } else {
        options.closeDisc = true;
      }
      await api("POST", "options", options);
      if (cancelled) throw new Error(texts.cancelled);
      await api("POST", "burn", { multisession: kind() === "data" && $("multisession").checked });
      startFollowing();
      follow();
    } catch (e) {
      showResult(false, errorText(e));
    }
  }

  function follow() {
    if (events) events.close();
    // Picked up where the page left off: a reload starts from the job's
    // first event, a stream that was lost from the last one it had.
    events = new EventSource("/api/events" + (lastEventId ? "?after=" + lastEventId : ""));
    const data = (e) => {
      if (e.lastEventId) lastEventId = Math.max(lastEventId, Number(e.lastEventId));
      return JSON.parse(e.data);
    };
    events.addEventListener("job", (e) => { jobKind = data(e).job; });
    events.addEventListener("stage", (e) => {
      const d = data(e);
      if (d.stage === "writing" || d.stage === "blanking") writingBegun = true;
      if (d.stage !== "waitingForDisc") stopCountdown();
      finishEarlierStages(d.stage);
      if (d.stage === "discDetected") {
        // The instruction is done with: the disc is in.
        setStage("waitingForDisc", 100, "");
        return;
      }
      announce(stageName(d.stage));
      const bar = $("stage-" + d.stage);
      if (bar && bar.value === 0) setStage(d.stage, d.stage.startsWith("waiting") ? null : 1);
      stageBegan(d.stage);
    });
    events.addEventListener("queue", (e) => {
      const d = data(e);
      let note = texts.rank + ": " + whole.format(d.rank);
      if (d.estimatedStart) note += ", " + texts.start + " " + new Date(d.estimatedStart * 1000).toLocaleTimeString(lang);
      setStage("waitingForDrive", null, note);
      queueEstimate(d);
    });
    events.addEventListener("reservation", (e) => {
      const d = data(e);
      const row = document.querySelector("tr[data-stage=waitingForDisc] .note");
      // The instruction is the page's own, in its language, with a
      // countdown; the server's text stands where the values are missing.
      if (d.writer && d.deadline) {
        writerNo = d.writer;
        startCountdown(d);
        announce(row.textContent);
        return;
      }
      row.textContent = (row.textContent ? row.textContent + " " : "") + d.text;
      row.dataset.text = (row.dataset.text ? row.dataset.text + " " : "") + d.text;
      announce(d.text);
    });
    events.addEventListener("hint", (e) => {
      const text = data(e).text;
      if (/^(Joliet name |name read as Latin-1)/.test(text)) notes.push(text);
      hintSeen(text);
    });
    events.addEventListener("percent", (e) => {
      const d = data(e);
      if (stages.includes(d.stage)) setStage(d.stage, Math.max(1, Math.min(100, d.percent)));
      percentSeen(d.stage, d.percent);
    });
    events.addEventListener("result", (e) => {
      const d = data(e);
      stopCountdown();
      if (d.ok) stages.forEach((s) => { const b = $("stage-" + s); if (b.value > 0) setStage(s, 100); });
      showResult(d.ok, plainResult(d));
      jobEnded(d.ok, plainResult(d));
      refreshKept();
    });
    // A lost connection is picked up again by the browser from the last
    // event number; a refused one (the log-in gone, too many streams) is
    // looked into.
    events.onerror = () => { if (events && events.readyState === EventSource.CLOSED) streamLost(); };
  }

  // --- every wait is a place in a queue ---------------------------------

  // Opening the session may wait for a place among the server's sessions:
  // meanwhile the log-in's state says where the page is in that queue.
  async function openSessionShowingPlace(request) {
    const note = $("uploadText");
    const look = setInterval(async () => {
      try {
        const s = await api("GET", "session");
        if (s.queue && s.queue.for === "session")
          note.textContent = fill(texts.sessionPlace, { rank: whole.format(s.queue.rank) });
      } catch (e) { /* asked again in a moment */ }
    }, 1000);
    try {
      await api("POST", "sessions", request || {});
    } finally {
      clearInterval(look);
      note.textContent = "";
    }
  }

  // --- a job that outlives the page ------------------------------------

  // A new job's events are followed from its first one.
  function startFollowing() {
    jobFollowed = true;
    lastEventId = 0;
    jobKind = "";
    writingBegun = false;
    writerNo = 0;
  }

  // The page came back (a reload, a second tab) while its log-in's job
  // runs: the job's events from the start show where it is.
  function resumeJob() {
    $("progressArea").hidden = false;
    $("uploadProgress").value = 100;
    $("uploadProgress").setAttribute("aria-valuenow", "100");
    stages.forEach((s) => setStage(s, 0, ""));
    $("burnButton").disabled = true;
    $("cancelButton").disabled = false;
    startFollowing();
    follow();
  }

  async function rememberServer() {
    try { serverStarted = (await api("GET", "info")).started; } catch (e) { /* asked again later */ }
  }

  // The stream was refused or the server went away: a server that started
  // anew has lost the job; a log-in still there gets its stream again; the
  // server not answering yet is asked again for a few minutes.
  let lostTries = 0;
  async function streamLost() {
    if (leaving) return;
    if (events) { events.close(); events = null; }
    let info = null;
    try { info = await api("GET", "info"); } catch (e) { /* not answering */ }
    if (!info) {
      if (++lostTries > 100) return showResult(false, texts["code.serverGone"]);
      setTimeout(streamLost, 3000);
      return;
    }
    if (serverStarted !== null && info.started !== serverStarted) return showInterrupted();
    try {
      const s = await api("GET", "session");
      lostTries = 0;
      if (s.job) { setTimeout(follow, 2000); return; }
    } catch (e) {
      if (e.status === 401) return showInterrupted();
    }
    if (++lostTries > 100) return showResult(false, texts["code.serverGone"]);
    setTimeout(streamLost, 3000);
  }

  // The server restarted under the job: it was interrupted, and whether
  // the disc is spoilt depends on whether writing had begun.
  function showInterrupted() {
    stopCountdown();
    const spoilt = writingBegun ? texts["code.interruptedWriting"] : texts["code.interruptedBefore"];
    showResult(false, texts["code.interrupted"] + " " + fill(spoilt, { writer: writerNo || "?" }));
    $("burnButton").disabled = true;
    const notice = $("notice");
    notice.textContent = texts["code.interrupted"] + " " + texts.logInAgain;
    notice.hidden = false;
    // The log-in went with the old server: a new one is needed to go on.
    $("login").hidden = false;
    $("anonymousButton").hidden = false;
    rememberServer();
  }

  // The job's end in plain words: what happened and where the disc is.
  function plainResult(d) {
    if (d.ok) {
      const values = { writer: d.writer || writerNo || "?" };
      if ($("simulate").checked && jobKind === "burnSession") return fill(texts["code.doneSimulated"], values);
      if (jobKind === "blank") return fill(texts["code.doneBlank"], values);
      return fill(texts[d.verified ? "code.doneVerified" : "code.done"], values);
    }
    if (d.code === "failed" || !texts["code." + d.code]) return fill(texts["code.failed"], { text: d.text });
    return plain(d.code, { writer: d.writer || writerNo || "?" }, d.text);
  }

  // The insert-disc instruction, with the time left counted down.
  let countdown = null;
  function startCountdown(d) {
    stopCountdown();
    const note = document.querySelector("tr[data-stage=waitingForDisc] .note");
    const medium = $("medium").value === "CD-R" ? "CD-R" : $("medium").value;
    const tick = () => {
      const left = Math.max(0, d.deadline - Math.floor(Date.now() / 1000));
      const clock = Math.floor(left / 60) + ":" + String(left % 60).padStart(2, "0");
      note.textContent = fill(texts["code.insertDisc"], { medium: medium, writer: d.writer, type: d.writerType, left: clock });
    };
    tick();
    countdown = setInterval(tick, 1000);
  }
  function stopCountdown() {
    if (countdown) clearInterval(countdown);
    countdown = null;
  }

  // "My recent burns": an account's from the history, else this log-in's.
  async function refreshRecent() {
    let jobs = [];
    try { jobs = (await api("GET", "recent")).jobs || []; } catch (e) { return; }
    const list = $("recentList");
    const when = new Intl.DateTimeFormat(lang, { dateStyle: "medium", timeStyle: "short" });
    list.replaceChildren(...jobs.map((j) => {
      const li = document.createElement("li");
      const what = texts["kind." + (j.job || j.kind)] || texts["kind.burnSession"];
      let result;
      if (j.ok) result = texts.recentOk;
      else if (j.text === "interrupted_by_a_restart" || j.text === "interrupted by a restart") result = texts["code.interrupted"];
      else result = plain(null, null, (j.text || "").replace(/_/g, " "));
      li.textContent = (j.when ? when.format(new Date(j.when * 1000)) + " \u2013 " : "") + what + ": " + result;
      li.className = j.ok ? "ok" : "failed";
      return li;
    }));
    $("recentBurns").hidden = jobs.length === 0;
  }

  // A log-in without an account ends soon without requests: an open page
  // asks now and then, so only a page that is gone loses it.
  setInterval(() => {
    if ($("project").hidden || events || upload) return;
    api("GET", "session").catch((e) => { if (e.status === 401) showLogin(); });
  }, 60000);

  $("burnButton").addEventListener("click", burn);
  $("cancelButton").addEventListener("click", async () => {
    cancelled = true;
    if (upload) upload.abort();
    try { await api("POST", "cancel"); } catch (e) { /* nothing waits */ }
  });

  // A log-in that holds nothing (no upload, no job) ends when the page is
  // left, so that it keeps no place of the address on the server. A
  // beacon still goes out while the page is being unloaded.
  // A job outlives the page: its log-in stays for the reload or the next
  // tab to follow.
  window.addEventListener("pagehide", () => {
    leaving = true;
    if (!upload && !jobFollowed && !$("project").hidden) navigator.sendBeacon("/api/logout");
  });
  window.addEventListener("pageshow", () => { leaving = false; });

  // Already logged in (a reload of the page, another tab of the log-in):
  // the session answers, and a job that runs is followed again.
  api("GET", "session").then(
      async (s) => {
        await loggedIn({ user: s.user, anonymous: !s.loggedIn, features: s.features });
        if (s.job && s.job.running) resumeJob();
      },
      () => showLogin());
  render();
})();
