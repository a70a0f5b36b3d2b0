// The front-end's page in a real browser: headless Chromium (on PATH, or
// CHROMIUM=) loads browser/page.html and does what the front-end does, and
// reports what it saw to a small page server of this test.
//
// - As a desktop shell hosts it (file://, web security off): include a
//   folder through the text framing, show every thumbnail and original,
//   read a CompressProgress stream with fetch, compress in place, show the
//   compressed previews, restore; the files on disk must be the originals.
// - With web security on, from file://, from http://localhost:OTHER and from
//   http://127.0.0.1:OTHER: the previews as <img>.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { accessSync, constants, existsSync, readFileSync, statSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { after, before, describe, test } from "node:test";

import { httpRequest, scratchDir, startService } from "./lib/service.mjs";
import { binary, copyFixtures, fixturesDir, Status, subscribed } from "./lib/tasks.mjs";
import { onWindows } from "./lib/platform.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
// Under Wine each service start and codec run is slower.
const REPORT_MS = onWindows ? 240000 : 120000;

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
      const f = path.join(dir, name);
      try {
        accessSync(f, constants.X_OK);
        return f;
      } catch {
        // not here
      }
    }
  }
  return null;
}
const chromium = findChromium();

// Width and height from a PNG, GIF or JPEG file's header.
function pictureSize(bytes) {
  if (bytes.subarray(1, 4).toString("latin1") === "PNG") {
    return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
  }
  if (bytes.subarray(0, 3).toString("latin1") === "GIF") {
    return { width: bytes.readUInt16LE(6), height: bytes.readUInt16LE(8) };
  }
  if (bytes[0] === 0xff && bytes[1] === 0xd8) {
    for (let at = 2; at + 9 < bytes.length; ) {
      if (bytes[at] !== 0xff) break;
      const marker = bytes[at + 1];
      const length = bytes.readUInt16BE(at + 2);
      // SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC).
      if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
        return { width: bytes.readUInt16BE(at + 7), height: bytes.readUInt16BE(at + 5) };
      }
      at += 2 + length;
    }
  }
  if (bytes.subarray(8, 12).toString("latin1") === "WEBP") return null;
  throw new Error("not a PNG, GIF or JPEG");
}

const TYPES = { ".html": "text/html", ".mjs": "text/javascript", ".js": "text/javascript" };

// Serves the page and the modules it loads (to every origin), and takes the
// page's report.
function startPageServer() {
  const waiting = [];
  const reports = [];
  const server = http.createServer((req, res) => {
    res.setHeader("Access-Control-Allow-Origin", "*");
    const url = new URL(req.url, "http://x");
    if (req.method === "POST" && url.pathname === "/report") {
      const chunks = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", () => {
        res.end();
        reports.push(JSON.parse(Buffer.concat(chunks).toString("utf8")));
        for (const w of waiting.splice(0)) w();
      });
      return;
    }
    const rel = path.normalize(decodeURIComponent(url.pathname)).replace(/^\/+/, "");
    const file = path.join(here, rel);
    const allowed = ["browser/", "gen/", "node_modules/"].some((p) => rel.startsWith(p));
    if (req.method !== "GET" || !allowed || !existsSync(file) || !statSync(file).isFile()) {
      res.statusCode = 404;
      return res.end();
    }
    res.setHeader("Content-Type", TYPES[path.extname(file)] ?? "application/octet-stream");
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      resolve({
        port: server.address().port,
        // The report of case `name`, once the page has posted it.
        async report(name, ms) {
          const deadline = Date.now() + ms;
          for (;;) {
            const r = reports.find((x) => x.case === name);
            if (r) return r;
            if (Date.now() > deadline) return null;
            await new Promise((w) => {
              waiting.push(w);
              setTimeout(w, 200);
            });
          }
        },
        close: () => new Promise((r) => server.close(r)),
      });
    });
  });
}

// Opens `url` in a headless Chromium of its own until the page reports case
// `name`; returns the report, or fails naming the case and what Chromium said.
async function runPage(pages, name, url, { webSecurity }) {
  const profile = scratchDir("imgsvc-chromium-");
  const args = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage", `--user-data-dir=${profile}`,
    "--enable-logging=stderr", "--v=0",
  ];
  // Chromium will not start as root with its sandbox on; our users are not root.
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  if (!webSecurity) args.push("--disable-web-security");
  args.push(url);
  const child = spawn(chromium, args, { stdio: ["ignore", "ignore", "pipe"], detached: true });
  let log = "";
  child.stderr.on("data", (c) => (log = (log + c).slice(-20000)));
  let exited = null;
  child.on("exit", (code, signal) => (exited = { code, signal }));
  try {
    const report = await pages.report(name, REPORT_MS);
    if (!report) {
      const console = log.split("\n").filter((l) => /CONSOLE|ERROR|Uncaught/.test(l)).slice(-30).join("\n");
      assert.fail(`${name}: the page sent no report within ${REPORT_MS / 1000} s` +
        `${exited ? ` (Chromium exited: ${JSON.stringify(exited)})` : ""}; Chromium said:\n${console || log.slice(-4000)}`);
    }
    return report;
  } finally {
    if (!exited) {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
  }
}

// Fails with the case's name and what the page saw unless every preview
// loaded at the size expected for it.
function checkPreviews(name, seen, expected) {
  assert.equal(seen.length, expected.length, `${name}: ${JSON.stringify(seen)}`);
  for (const [i, want] of expected.entries()) {
    const got = seen[i];
    assert.ok(got.ok, `${name}: ${got.url} did not load (${got.error}); the page saw ${JSON.stringify(seen)}`);
    assert.deepEqual({ width: got.width, height: got.height }, want.size,
      `${name}: ${got.url} shown at ${got.width}x${got.height}, expected ${want.size.width}x${want.size.height}`);
  }
}

describe("the front-end's page in Chromium", { skip: chromium ? false : "no chromium on PATH (scripts/setup installs it)" }, () => {
  let svc;
  let pages;
  before(async () => {
    svc = await startService();
    pages = await startPageServer();
  });
  after(async () => {
    await pages?.close();
    await svc?.stop();
  });

  const pageFile = pathToFileURL(path.join(here, "browser/page.html")).href;
  const query = (params) => `?${new URLSearchParams({ ...params, svc: svc.port, pages: pages.port })}`;
  // The size a thumbnail is served at: the service's bytes, read here.
  const servedSize = async (id, type) => {
    const res = await httpRequest(svc.port, { path: `/image/${id}/${type}` });
    assert.equal(res.status, 200, `GET /image/${id}/${type}`);
    return pictureSize(res.body);
  };

  test("as a desktop shell hosts it: include, previews, progress by fetch, compress, restore", async () => {
    const dir = copyFixtures();
    const names = ["palette_256x256_trns_gama_srgb.png", "small_fuji_finepix40i_600x450_mm.jpg",
      "still_500x375_photo.gif", "tiny_canon_40d_100x68.jpg"];
    const name = "shell";
    const r = await runPage(pages, name, pageFile + query({ case: name, dir: svc.path(dir) }), { webSecurity: false });
    assert.equal(r.error, undefined, `${name}: the page failed: ${r.error}\nit saw ${JSON.stringify(r.steps)}`);
    const s = r.steps;

    assert.ok(s.include.done, `${name}: Include never said done: ${JSON.stringify(s.include)}`);
    const byName = new Map(s.include.images.map((i) => [path.basename(svc.local(i.path)), i]));
    assert.deepEqual([...byName.keys()].sort(), names, `${name}: included ${JSON.stringify(s.include.images)}`);
    const original = (n) => pictureSize(readFileSync(path.join(fixturesDir, n)));
    const ids = s.include.images.map((i) => i.id);
    const nameOf = (id) => [...byName].find(([, i]) => i.id === id)[0];

    const before = [];
    for (const id of ids) {
      const thumb = await servedSize(id, "thumbnail");
      assert.ok(Math.max(thumb.width, thumb.height) <= 160, `${name}: thumbnail of ${nameOf(id)} is ${JSON.stringify(thumb)}`);
      before.push({ size: thumb }, { size: original(nameOf(id)) });
    }
    checkPreviews(`${name}: thumbnails and originals`, s.before, before);

    assert.equal(s.compress.success, true, `${name}: Compress answered ${JSON.stringify(s.compress)}`);
    for (const id of ids) {
      const ends = s.events.filter((e) => e.id === id && e.status !== Status.START);
      assert.equal(ends.length, 1, `${name}: end events of ${nameOf(id)}: ${JSON.stringify(s.events)}`);
      assert.equal(ends[0].status, Status.SUCCESS, `${name}: ${nameOf(id)} ended ${JSON.stringify(ends[0])}`);
    }
    checkPreviews(`${name}: compressed previews`, s.after, ids.map((id) => ({ size: original(nameOf(id)) })));

    assert.equal(s.restore.success, true, `${name}: Restore answered ${JSON.stringify(s.restore)}`);
    for (const n of names) {
      assert.ok(readFileSync(path.join(dir, n)).equals(readFileSync(path.join(fixturesDir, n))),
        `${name}: ${n} on disk is not the original after Restore`);
    }
  });

  test("with web security on, pages from file://, localhost and 127.0.0.1 show the previews", async () => {
    // Two tasks, one of them compressed in place, made from here.
    const dir = copyFixtures(["small_fuji_finepix40i_600x450_mm.jpg", "palette_256x256_trns_gama_srgb.png"]);
    const messages = await binary.include(svc.baseUrl, [svc.path(dir)]);
    const tasks = messages.flatMap(({ m }) => m.images);
    assert.equal(tasks.length, 2);
    const [jpeg, png] = ["small_fuji_finepix40i_600x450_mm.jpg", "palette_256x256_trns_gama_srgb.png"].map(
      (n) => tasks.find((t) => path.basename(svc.local(t.path)) === n));
    const sub = await subscribed(binary, svc.baseUrl);
    await binary.compress(svc.baseUrl, [jpeg.id], {});
    await sub.settled([jpeg.id], REPORT_MS);
    sub.close();
    assert.equal(sub.of(jpeg.id).at(-1).status, Status.SUCCESS);

    const items = [[jpeg.id, "thumbnail"], [jpeg.id, "original"], [jpeg.id, "compressed"],
      [png.id, "thumbnail"], [png.id, "original"]];
    const show = items.map(([id, type]) => `${id}/${type}`).join(",");
    const expected = [];
    for (const [id, type] of items) expected.push({ size: await servedSize(id, type) });

    const page = (origin) => `${origin}/browser/page.html`;
    const origins = [
      { name: "file", url: pageFile },
      { name: "localhost", url: page(`http://localhost:${pages.port}`) },
      { name: "loopback", url: page(`http://127.0.0.1:${pages.port}`) },
    ];
    // Every origin is tried, and the failures named together.
    const failures = [];
    for (const o of origins) {
      const name = `previews from ${o.name}`;
      try {
        const r = await runPage(pages, name, o.url + query({ case: name, show }), { webSecurity: true });
        assert.equal(r.error, undefined, `${name}: the page failed: ${r.error}`);
        checkPreviews(name, r.steps.previews, expected);
      } catch (err) {
        failures.push(err.message);
      }
    }
    assert.deepEqual(failures, []);
  });
});
