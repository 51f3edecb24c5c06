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
        b.addEventListener("click", action);
        actions.appendChild(b);
      };
      if (kind() === "audio") {
        button(texts.up, () => { if (index > 0) { items.splice(index - 1, 0, items.splice(index, 1)[0]); render(); } });
        button(texts.down, () => { if (index < items.length - 1) { items.splice(index + 1, 0, items.splice(index, 1)[0]); render(); } });
      }
      button(texts.remove, () => { items.splice(index, 1); render(); });
      row.append(name, size, actions);
      body.appendChild(row);
    });
    $("total").textContent = human(total);
    const disc = capacity[$("medium").value] - total;
    $("discLeft").textContent = disc < 0 ? texts.tooBig + " (" + human(-disc) + ")" : human(disc);
    $("quotaLeft").textContent = quotaBytes === null ? "?" :
        (quotaBytes - total < 0 ? texts.tooBig + " (" + human(total - quotaBytes) + ")" : human(quotaBytes - total));
    document.querySelectorAll(".dataOnly").forEach((e) => { e.hidden = kind() !== "data"; });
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

  // --- burning -------------------------------------------------------------

  function setStage(name, percent, note) {
    const row = document.querySelector("tr[data-stage=" + name + "]");
    if (!row) return;
    const bar = row.querySelector("progress");
    bar.value = percent;
    bar.setAttribute("aria-valuenow", String(percent));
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
    $("burnButton").disabled = false;
    $("cancelButton").disabled = true;
    jobFollowed = false;
    if (events) { events.close(); events = null; }
    refreshQuota();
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
    if (items.length === 0) return showResult(false, texts.empty);
    if (kind() === "image" && items.length !== 1) return showResult(false, texts.oneImage);
    cancelled = false;
    $("burnButton").disabled = true;
    $("cancelButton").disabled = false;
    $("progressArea").hidden = false;
    $("uploadProgress").value = 0;
    stages.forEach((s) => setStage(s, 0, ""));
    const total = items.reduce((n, i) => n + i.file.size, 0);
    try {
      await openSessionShowingPlace();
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
      const bar = $("stage-" + d.stage);
      if (bar && bar.value === 0) setStage(d.stage, d.stage.startsWith("waiting") ? 50 : 1);
    });
    events.addEventListener("queue", (e) => {
      const d = data(e);
      let note = texts.rank + ": " + whole.format(d.rank);
      if (d.estimatedStart) note += ", " + texts.start + " " + new Date(d.estimatedStart * 1000).toLocaleTimeString(lang);
      setStage("waitingForDrive", 50, note);
    });
    events.addEventListener("reservation", (e) => {
      const d = data(e);
      const row = document.querySelector("tr[data-stage=waitingForDisc] .note");
      // The instruction is the page's own, in its language, with a
      // countdown; the server's text stands where the values are missing.
      if (d.writer && d.deadline) {
        writerNo = d.writer;
        startCountdown(d);
        return;
      }
      row.textContent = (row.textContent ? row.textContent + " " : "") + d.text;
    });
    events.addEventListener("hint", (e) => {
      const text = data(e).text;
      if (/^(Joliet name |name read as Latin-1)/.test(text)) notes.push(text);
    });
    events.addEventListener("percent", (e) => {
      const d = data(e);
      if (stages.includes(d.stage)) setStage(d.stage, Math.max(1, Math.min(100, d.percent)));
    });
    events.addEventListener("result", (e) => {
      const d = data(e);
      stopCountdown();
      if (d.ok) stages.forEach((s) => { const b = $("stage-" + s); if (b.value > 0) setStage(s, 100); });
      showResult(d.ok, plainResult(d));
    });
    // A lost connection is picked up again by the browser from the last
    // event number; a refused one (the log-in gone, too many streams) is
    // looked into.
    events.onerror = () => { if (events && events.readyState === EventSource.CLOSED) streamLost(); };
  }

  // --- every wait is a place in a queue ---------------------------------

  // Opening the session may wait for a place among the server's sessions:
  // meanwhile the log-in's state says where the page is in that queue.
  async function openSessionShowingPlace() {
    const note = $("uploadText");
    const look = setInterval(async () => {
      try {
        const s = await api("GET", "session");
        if (s.queue && s.queue.for === "session")
          note.textContent = fill(texts.sessionPlace, { rank: whole.format(s.queue.rank) });
      } catch (e) { /* asked again in a moment */ }
    }, 1000);
    try {
      await api("POST", "sessions", {});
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
