// No sequence of ordinary commands loses a file: a table of command
// sequences (include, compress, restore, edits between them, a second run
// over an earlier run's cache, faults injected into the file system) run
// through the real binary, each in fresh folders with a fresh cache folder
// and a service of its own, with the state of every file checked after each
// step. Faults come from the preloaded library of e2e/shim; fake codecs from
// testdata/codecs/fake_bin.
//
// A row checks every expectation it can before it fails, and its failure
// lists all that did not hold.
//
// Against the Windows build under Wine (lib/platform.mjs) a row that needs
// what Wine cannot show as Windows would is skipped with its reason; see
// `windows` in the table.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { copyFileSync, existsSync, linkSync, mkdirSync, readdirSync, readFileSync, readlinkSync, renameSync, rmSync, unlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { inspect } from "node:util";
import { describe, test } from "node:test";

import { EACCES, EIO } from "./lib/faults.mjs";
import { fileState, filesWithBytes, listTree, watchNames } from "./lib/files.mjs";
import {
  buildDir,
  codecsRunning,
  exeSuffix,
  fromServiceText,
  notOnWindows,
  onWindows,
  permissionBits,
  programCommand,
  programEnv,
  toService,
} from "./lib/platform.mjs";
import { Scenario, gatedTools, isSuccess, oneProcessor, showEvent, toolsWithFakes } from "./lib/scenario.mjs";
import { connectClient, create, httpRequest, pb, scratchDir, sleep, startService, toolsDir } from "./lib/service.mjs";
import { fixturesDir, Status, waitFor } from "./lib/tasks.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const recoverBin = process.env.SVC_RECOVER ?? path.join(buildDir, `src/imgsvc-recover${exeSuffix}`);

const fixture = (name) => path.join(fixturesDir, name);
const TINY = readFileSync(fixture("tiny_canon_40d_100x68.jpg"));
const SMALL = readFileSync(fixture("small_fuji_finepix40i_600x450_mm.jpg"));
const PNG = readFileSync(fixture("palette_256x256_trns_gama_srgb.png"));
const GIF = readFileSync(fixture("still_500x375_photo.gif"));
const APNG = readFileSync(path.join(here, "../testdata/pipeline/animated.png"));
const EDIT = Buffer.concat([TINY, Buffer.from("edited by the user")]);
const PAST = 1000000000; // 2001-09-09, seconds

// Collects failed expectations of one row; done() fails with all of them.
class Expect {
  constructor() {
    this.failed = [];
  }
  check(what, fn) {
    try {
      fn();
      return true;
    } catch (err) {
      this.failed.push(`${what}: ${err.message.split("\n")[0]}`);
      return false;
    }
  }
  ok(cond, what) {
    return this.check(what, () => assert.ok(cond, "does not hold"));
  }
  equal(a, b, what) {
    return this.check(what, () => assert.equal(a, b, `got ${inspect(a)}, expected ${inspect(b)}`));
  }
  bytes(p, expected, what) {
    return this.check(what, () => {
      const st = fileState(p);
      assert.ok(st, `${p} is missing`);
      assert.equal(st.kind, "file", `${p} is a ${st.kind}`);
      assert.ok(st.bytes.equals(expected), `${p} holds other bytes (${st.size} bytes, expected ${expected.length})`);
    });
  }
  success(e, what) {
    return this.check(what, () => assert.ok(e && isSuccess(e), `outcome ${showEvent(e)}`));
  }
  failure(e, text, what) {
    return this.check(what, () => {
      assert.ok(e && e.status === Status.FAILED, `outcome ${showEvent(e)}`);
      assert.ok(e.error.includes(text), `error ${JSON.stringify(e.error)} lacks ${text}`);
    });
  }
  // Same file, same bytes, same modification time: never touched.
  untouched(p, before, what) {
    return this.check(what, () => {
      const now = fileState(p);
      assert.ok(now, `${p} is missing`);
      assert.equal(now.ino, before.ino, "inode changed");
      assert.ok(now.bytes.equals(before.bytes), "bytes changed");
      assert.equal(now.mtimeNs, before.mtimeNs, "modification time changed");
    });
  }
  keptInCache(s, bytes, what) {
    return this.ok(filesWithBytes(path.join(s.cache, "backup"), bytes).length > 0, what);
  }
  done() {
    if (this.failed.length) assert.fail(this.failed.join("\n"));
  }
}

// The last message's new tasks of Include, by path.
const pathsOf = (images) => images.map((i) => i.path);

// A path of exactly `length` bytes ending in /name, under root, made of
// folders of at most 60 bytes.
function deepPath(root, length, name) {
  let rest = length - root.length - name.length - 1;
  const parts = [];
  while (rest > 0) {
    let seg = Math.min(rest, 61);
    if (rest - seg === 1) seg -= 1; // a folder needs a name of one byte or more
    parts.push("d".repeat(seg - 1));
    rest -= seg;
  }
  return path.join(root, ...parts, name);
}

// Two file names in folder whose paths, written in URL-safe base64 (the way
// backups were first named), differ only in letter case.
function caseTwinNames(folder) {
  const encoded = (n) => {
    const p = path.join(folder, n);
    return Buffer.from(p).toString("base64url") + "=".repeat((3 - (Buffer.byteLength(p) % 3)) % 3);
  };
  const chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const seen = new Map();
  for (const a of chars) {
    for (const b of ["", ...chars]) {
      const n = `${a}${b}.jpg`;
      const key = encoded(n).toLowerCase();
      if (seen.has(key) && seen.get(key) !== n) return [seen.get(key), n];
      seen.set(key, n);
    }
  }
  throw new Error("no two names with case-twin encodings");
}

// Runs the recovery program: its exit code and output. Arguments that are
// absolute paths go in the program's form, and paths in its output come
// back in Linux form (it shows a path with each backslash doubled, so a
// Windows path's separators are undoubled first).
const shownFromService = (text) => (onWindows ? fromServiceText(text.replaceAll("\\\\", "\\")) : text);
function recover(...args) {
  if (!existsSync(recoverBin)) {
    return { code: null, out: "", err: `${recoverBin} not found: build imgsvc-recover or set SVC_RECOVER` };
  }
  const command = programCommand(
    recoverBin,
    args.map((a) => (a.startsWith("/") ? toService(a) : a)),
  );
  const r = spawnSync(command.file, command.args, { encoding: "utf8", timeout: 30000, env: programEnv(process.env) });
  return { code: r.status, out: shownFromService(r.stdout ?? ""), err: shownFromService(r.stderr ?? "") };
}

// The fake codec programs are shell scripts, and a service on Windows starts
// only Windows programs (name.exe).
const fakeCodecsNeedPosix = "the fake codec programs of testdata/codecs/fake_bin are shell scripts, which the Windows service cannot start";

// Each row: a name, the scenario's settings (a function, so that fake tool
// folders are made only when the row runs), the sequence, and why it cannot
// run against the Windows build under Wine, if it cannot.
const rows = [
  {
    name: "a result over an unrelated file at the output path: restore puts that file back with its mode",
    async run(s, x) {
      const unrelated = s.put("out/x.jpg", SMALL, { mode: 0o640 });
      const src = s.put("p1/x.jpg", TINY);
      await s.start();
      const [t] = await s.include(s.p("p1"));
      const [e] = await s.compress([t], { outputDir: s.p("out") });
      x.success(e, "compress into out");
      x.check("out/x.jpg is the result", () => {
        const st = fileState(unrelated);
        assert.equal(BigInt(st.size), e.compressedSize);
        assert.ok(!st.bytes.equals(SMALL));
      });
      x.equal(await s.restore([t]), true, "restore answer");
      x.bytes(unrelated, SMALL, "out/x.jpg holds the unrelated photo again");
      x.equal(permissionBits(fileState(unrelated)?.mode), permissionBits(0o640), "its permission bits");
      x.bytes(src, TINY, "the source untouched");
    },
  },
  {
    name: "two sources of one name, output folder = one source's folder: OUTPUT_IS_SOURCE for the other",
    async run(s, x) {
      const p1 = s.put("p1/x.jpg", TINY);
      const p2 = s.put("p2/x.jpg", SMALL);
      const p1Before = fileState(p1);
      await s.start();
      const [t1, t2] = await s.include(s.p("p1"), s.p("p2"));
      x.equal(t1.path, p1, "first task");
      const [e1, e2] = await s.compress([t1, t2], { outputDir: s.p("p2") });
      x.failure(e1, "OUTPUT_IS_SOURCE", "p1's task");
      x.success(e2, "p2's task (in place)");
      x.untouched(p1, p1Before, "p1/x.jpg after compress");
      await s.restore([t1, t2]);
      x.bytes(p2, SMALL, "p2/x.jpg original after restore");
      x.untouched(p1, p1Before, "p1/x.jpg after restore");
    },
  },
  {
    name: "two sources into one output name in one request: one succeeds, the other OUTPUT_PATH_TAKEN",
    async run(s, x) {
      const a = s.put("a/y.jpg", TINY);
      const b = s.put("b/y.jpg", SMALL);
      const out = s.mkdir("out");
      const outY = path.join(out, "y.jpg");
      await s.start();
      const tasks = await s.include(s.p("a"), s.p("b"));
      const events = await s.compress(tasks, { outputDir: out });
      const won = events.filter(isSuccess);
      x.equal(won.length, 1, `exactly one success (${events.map(showEvent)})`);
      if (won.length === 1) {
        const winner = tasks[events.indexOf(won[0])];
        const loser = tasks[1 - events.indexOf(won[0])];
        x.failure(events[1 - events.indexOf(won[0])], "OUTPUT_PATH_TAKEN", "the other");
        x.equal(BigInt(fileState(outY)?.size ?? -1), won[0].compressedSize, "out/y.jpg is the winner's result");
        x.equal(await s.restore([winner]), true, "restore answer");
        x.equal(fileState(outY)?.kind ?? "none", "none", "out/y.jpg gone after restore (there was none before)");
        const [again] = await s.compress([loser], { outputDir: out });
        x.success(again, "the other into out afterwards");
        x.equal(BigInt(fileState(outY)?.size ?? -1), again.compressedSize, "out/y.jpg is its result");
      }
      x.bytes(a, TINY, "a/y.jpg untouched");
      x.bytes(b, SMALL, "b/y.jpg untouched");
    },
  },
  {
    name: "one file under other spellings (d//a.jpg, a link to its folder; on Windows D/A.JPG) is no new task",
    async run(s, x) {
      const a = s.put("d/a.jpg", SMALL);
      // Under Wine a Linux link is no Windows link (see the symbolic links
      // row); Windows names ignore letter case instead.
      const spellings = onWindows
        ? [s.p("d") + "//a.jpg", s.p("D/A.JPG"), s.p("d/./A.jpg")]
        : [s.p("d") + "//a.jpg", s.p("lnk/a.jpg"), s.p("lnk")];
      if (!onWindows) s.link("lnk", s.p("d"));
      await s.start();
      const tasks = await s.include(a);
      x.equal(tasks.length, 1, "first include");
      for (const spelling of spellings) {
        const more = await s.include(spelling);
        x.equal(pathsOf(more).join(","), "", `include ${spelling} registers nothing new`);
        tasks.push(...more);
      }
      // Whatever was registered, compressing and restoring it all in place
      // must leave the original.
      const events = await s.compress(tasks);
      x.success(events[0], "compress in place");
      await s.restore(tasks);
      x.bytes(a, SMALL, "d/a.jpg after restore");
    },
  },
  {
    name: "the image folder's flush fails after the rename: in place still SUCCESS, restore gives the original",
    windows: "Windows has no call that flushes a folder (the service flushes none there): the injected fault has nothing to hit",
    settings: () => ({ faults: true }),
    async run(s, x) {
      const a = s.put("d/a.jpg", SMALL);
      await s.start();
      const [t] = await s.include(s.p("d"));
      s.faults.set(`fsync_dir ${EIO} ${s.p("d")}`);
      const [e] = await s.compress([t]);
      s.faults.clear();
      x.success(e, "compress in place");
      x.equal(await s.restore([t]), true, "restore answer");
      x.bytes(a, SMALL, "d/a.jpg after restore");
    },
  },
  {
    name: "output folder is a link to the image's folder: in place with a backup, restore after the link is gone",
    async run(s, x) {
      const a = s.put("d/a.jpg", SMALL);
      const out = s.link("out", s.p("d"));
      await s.start();
      const [t] = await s.include(s.p("d"));
      const [e] = await s.compress([t], { outputDir: out });
      x.success(e, "compress into the link");
      x.keptInCache(s, SMALL, "a backup of the original");
      unlinkSync(out);
      x.equal(await s.restore([t]), true, "restore answer");
      x.bytes(a, SMALL, "d/a.jpg after restore");
    },
  },
  {
    name: "restore over an edit in place: refused, the edit kept, the original kept in the cache",
    async run(s, x) {
      const a = s.put("d/a.jpg", SMALL);
      await s.start();
      const [t] = await s.include(s.p("d"));
      x.success((await s.compress([t]))[0], "compress in place");
      writeFileSync(a, EDIT);
      x.equal(await s.restore([t]), false, "restore answer");
      x.bytes(a, EDIT, "d/a.jpg keeps the edit");
      x.keptInCache(s, SMALL, "the original kept in the backup folder");
    },
  },
  {
    name: "restore over an edit of the result in an output folder: refused, the edit kept",
    async run(s, x) {
      const a = s.put("d/a.jpg", SMALL);
      const out = s.mkdir("out");
      await s.start();
      const [t] = await s.include(s.p("d"));
      x.success((await s.compress([t], { outputDir: out }))[0], "compress into out");
      writeFileSync(path.join(out, "a.jpg"), EDIT);
      x.equal(await s.restore([t]), false, "restore answer");
      x.bytes(path.join(out, "a.jpg"), EDIT, "out/a.jpg keeps the edit");
      x.bytes(a, SMALL, "the source untouched");
    },
  },
  {
    name: "a result larger than the source: COMPRESS_LARGER and the image never touched",
    windows: fakeCodecsNeedPosix,
    settings: () => ({
      tools: toolsWithFakes({ "cjpeg-mod": "fake_codec" }),
      env: { FAKE_CJPEG_MOD_CAT: fixture("small_fuji_finepix40i_600x450_mm.jpg") },
    }),
    async run(s, x) {
      const a = s.put("d/a.jpg", TINY, { mtime: PAST });
      const before = fileState(a);
      await s.start();
      const [t] = await s.include(s.p("d"));
      const [e] = await s.compress([t]);
      x.failure(e, "COMPRESS_LARGER", "compress in place");
      x.untouched(a, before, "d/a.jpg");
    },
  },
  {
    name: "restore's copy back fails (disk full in the image folder): refused, result stays; a later restore works",
    settings: () => ({ faults: true }),
    async run(s, x) {
      const a = s.put("d/a.jpg", SMALL);
      await s.start();
      const [t] = await s.include(s.p("d"));
      x.success((await s.compress([t]))[0], "compress in place");
      const result = readFileSync(a);
      s.faults.set(`write_enospc ${s.p("d")}/`);
      const answer = await s.restore([t]);
      s.faults.clear();
      x.equal(answer, false, "restore answer while the disk is full");
      x.bytes(a, result, "d/a.jpg still the result");
      x.equal(await s.restore([t]), true, "second restore answer");
      x.bytes(a, SMALL, "d/a.jpg original after the second restore");
    },
  },
  {
    name: "a GIF result cut short just after a 0x3B byte: FAILED and the original untouched",
    windows: fakeCodecsNeedPosix,
    settings() {
      // The cut falls on a 0x3B (the trailer's value) in the middle of the
      // picture data, so the result ends the way a whole GIF ends.
      const at = GIF.indexOf(0x3b, GIF.length >> 1);
      assert.ok(at > 0 && at < GIF.length - 2, "a 0x3B byte in the middle of the GIF");
      const cut = path.join(scratchDir("imgsvc-e2e-cut-"), "cut.gif");
      writeFileSync(cut, GIF.subarray(0, at + 1));
      return { tools: toolsWithFakes({ gifsicle: "fake_codec" }), env: { FAKE_GIFSICLE_COPY: cut } };
    },
    async run(s, x) {
      const g = s.put("d/g.gif", GIF, { mtime: PAST });
      const before = fileState(g);
      await s.start();
      const [t] = await s.include(s.p("d"));
      const [e] = await s.compress([t]);
      x.check("compress in place FAILED", () => assert.equal(e?.status, Status.FAILED, showEvent(e)));
      x.untouched(g, before, "d/g.gif");
    },
  },
  ...[0o400, 0o640].map((mode) => ({
    name: `permission bits ${mode.toString(8)} kept in place and restored with the modification time`,
    async run(s, x) {
      const a = s.put("d/a.jpg", SMALL, { mode, mtime: PAST });
      const before = fileState(a);
      await s.start();
      const [t] = await s.include(s.p("d"));
      x.success((await s.compress([t]))[0], "compress in place");
      x.equal(permissionBits(fileState(a).mode), permissionBits(mode), "mode of the result");
      x.equal(await s.restore([t]), true, "restore answer");
      x.bytes(a, SMALL, "d/a.jpg original");
      x.equal(permissionBits(fileState(a).mode), permissionBits(mode), "mode after restore");
      x.equal(fileState(a).mtimeNs, before.mtimeNs, "modification time after restore");
    },
  })),
  {
    name: "symbolic links: one inside a folder is no task; a root link registers its real path and stays a link",
    windows:
      "Wine shows a Linux symbolic link as the plain file or folder it points to, named by the link's path; " +
      "Windows links are reparse points, which Wine does not make of Linux links",
    async run(s, x) {
      const photo = s.put("e/p.jpg", SMALL);
      s.put("d/a.jpg", TINY);
      s.link("d/l.jpg", photo);
      const root = s.link("r.jpg", photo);
      await s.start();
      x.equal(pathsOf(await s.include(s.p("d"))).join(","), s.p("d/a.jpg"), "include d registers only a.jpg");
      const viaLink = await s.include(root);
      x.equal(pathsOf(viaLink).join(","), photo, "include of the root link registers the real path");
      if (viaLink.length === 1) {
        const [e] = await s.compress(viaLink);
        x.success(e, "compress in place");
        x.equal(fileState(root)?.kind, "link", "r.jpg still a link");
        x.check("r.jpg points where it did", () => assert.equal(readlinkSync(root), photo));
        x.equal(BigInt(fileState(photo).size), e.compressedSize, "e/p.jpg is the result");
        x.equal(await s.restore(viaLink), true, "restore answer");
        x.bytes(photo, SMALL, "e/p.jpg original after restore");
        x.equal(fileState(root)?.kind, "link", "r.jpg still a link after restore");
      }
    },
  },
  {
    name: "leftovers of a killed run: never registered; the second link of a.jpg removed; a.jpg intact",
    async run(s, x) {
      const a = s.put("d/a.jpg", SMALL);
      const uuid = randomUUID();
      const leftLink = s.p(`d/${uuid}.jpg`);
      linkSync(a, leftLink);
      s.put(`d/${uuid}.jpgtry.jpg`, TINY);
      s.put(`d/${uuid}.jpg.out`, TINY);
      await s.start();
      x.equal(pathsOf(await s.include(s.p("d"))).join(","), a, "include d registers only a.jpg");
      x.equal(fileState(leftLink)?.kind ?? "none", "none", "the second link is gone");
      x.bytes(a, SMALL, "a.jpg intact");
      x.equal(fileState(a).nlink, 1, "a.jpg has one name");
    },
  },
  {
    name: "an earlier run's backup survives a second run; imgsvc-recover lists and puts back, refusing over an edit",
    async run(s, x) {
      const a = s.put("d/a.jpg", SMALL);
      await s.start();
      let [t] = await s.include(s.p("d"));
      x.success((await s.compress([t]))[0], "run 1: compress in place");
      const run1Result = readFileSync(a);
      await s.kill();

      await s.start();
      [t] = await s.include(s.p("d"));
      x.success((await s.compress([t]))[0], "run 2: compress in place again");
      x.keptInCache(s, SMALL, "run 1's original still kept");
      x.keptInCache(s, run1Result, "run 2's original (run 1's result) kept");
      await s.kill();

      const list = recover("-cacheDir", s.cache, "-list");
      x.equal(list.code, 0, `-list exit (${list.err.trim()})`);
      x.equal(list.out.split("\n").filter((l) => l.includes(a)).length, 2, `-list shows two entries for ${a}:\n${list.out}`);
      // The newest kept original for the path is run 2's; the file there is
      // what run 2 placed.
      const first = recover("-cacheDir", s.cache, "-restore", a);
      x.equal(first.code, 0, `-restore exit (${first.err.trim()})`);
      x.bytes(a, run1Result, "after -restore: run 2's original");
      // Run 1's original is next; the file at the path is not what run 1
      // placed, and is edited on top.
      writeFileSync(a, EDIT);
      const refused = recover("-cacheDir", s.cache, "-restore", a);
      x.equal(refused.code, 1, "-restore over an edit exits 1");
      x.bytes(a, EDIT, "the edit stays");
      const forced = recover("-cacheDir", s.cache, "-force", "-restore", a);
      x.equal(forced.code, 0, `-restore -force exit (${forced.err.trim()})`);
      x.bytes(a, SMALL, "after -restore -force: the original");
      x.keptInCache(s, EDIT, "the edit kept in the cache");
    },
  },
  {
    name: "cache names: distinct ignoring letter case, and a 240-byte image path works",
    async run(s, x) {
      const pho = s.mkdir("pho");
      const [n1, n2] = caseTwinNames(pho);
      s.put(`pho/${n1}`, TINY);
      s.put(`pho/${n2}`, SMALL);
      const deep = deepPath(s.root, 240, "a.jpg");
      mkdirSync(path.dirname(deep), { recursive: true });
      writeFileSync(deep, SMALL);
      x.equal(Buffer.byteLength(deep), 240, "deep path length");
      await s.start();
      const twins = await s.include(pho);
      const events = await s.compress(twins);
      x.check("both in place", () => assert.ok(events.every(isSuccess), events.map(showEvent).join(" ")));
      const names = readdirSync(path.join(s.cache, "backup"));
      x.equal(new Set(names.map((n) => n.toLowerCase())).size, names.length, `backup names distinct ignoring case: ${names}`);
      x.keptInCache(s, TINY, `backup of ${n1}`);
      x.keptInCache(s, SMALL, `backup of ${n2}`);

      const deepTasks = await s.include(deep);
      x.equal(pathsOf(deepTasks).join(","), deep, "include of the deep path");
      if (deepTasks.length === 1) {
        x.success((await s.compress(deepTasks))[0], "deep path in place");
        x.equal(await s.restore(deepTasks), true, "deep path restore answer");
        x.bytes(deep, SMALL, "deep path original after restore");
      }
    },
  },
  {
    name: "a missing output folder: named in the error, no temporary file made anywhere",
    async run(s, x) {
      const a = s.put("d/a.jpg", SMALL);
      const missing = s.p("gone/sub");
      await s.start();
      const [t] = await s.include(s.p("d"));
      const before = listTree(s.root);
      const watcher = watchNames([s.p("d"), s.root, s.cache]);
      const [e] = await s.compress([t], { outputDir: missing });
      await sleep(100);
      watcher.close();
      x.failure(e, "does not exist", "compress into a missing folder");
      x.ok(e?.error.includes(missing), `the error names ${missing}: ${JSON.stringify(e?.error)}`);
      x.equal(watcher.names.join(","), "", "names created or removed meanwhile");
      x.equal(listTree(s.root).join(","), before.join(","), "the scratch tree");
      x.bytes(a, SMALL, "the source untouched");
    },
  },
  {
    name: "CompressSync refuses a file inside the cache folder and an output folder inside it",
    async run(s, x) {
      const a = s.put("d/a.jpg", SMALL);
      await s.start();
      const inCache = path.join(s.cache, "backup", "kept.jpg");
      mkdirSync(path.dirname(inCache), { recursive: true });
      copyFileSync(fixture("small_fuji_finepix40i_600x450_mm.jpg"), inCache);
      const cacheOut = path.join(s.cache, "out");
      mkdirSync(cacheOut);
      for (const [what, p, options] of [
        ["a file in the cache folder, in place", inCache, { outputDir: path.dirname(inCache) }],
        ["a file in the cache folder, into another folder", inCache, { outputDir: s.mkdir("out") }],
        ["an output folder in the cache folder", a, { outputDir: cacheOut }],
      ]) {
        let err = null;
        try {
          const res = await s.compressSync(p, options);
          err = res.status !== 0 ? { rawMessage: res.error } : null;
        } catch (e) {
          err = e;
        }
        x.ok(err !== null, `${what}: the call fails`);
        if (err) x.ok(/cache/i.test(err.rawMessage), `${what}: the error says why: ${JSON.stringify(err.rawMessage)}`);
      }
      x.bytes(inCache, SMALL, "the cached file untouched");
      x.equal(readdirSync(cacheOut).join(","), "", "nothing written into the cache's folder");
      x.equal(readdirSync(s.p("out")).join(","), "", "nothing written from the cache");
      x.bytes(a, SMALL, "the source untouched");
    },
  },
  {
    name: "a source folder where link() fails (EACCES), into a writable output folder: SUCCESS",
    settings: () => ({ faults: true }),
    async run(s, x) {
      const a = s.put("d/a.jpg", SMALL);
      const out = s.mkdir("out");
      await s.start();
      const [t] = await s.include(s.p("d"));
      s.faults.set(`link ${EACCES} ${s.p("d")}/`);
      const [e] = await s.compress([t], { outputDir: out });
      s.faults.clear();
      x.success(e, "compress into out");
      x.equal(BigInt(fileState(path.join(out, "a.jpg"))?.size ?? -1), e?.compressedSize, "out/a.jpg is the result");
      x.bytes(a, SMALL, "the source untouched");
    },
  },

  // Other programs change the image or the output path while it is being
  // compressed (an editor saves, a sync client replaces, the user deletes).
  // The stand-in cjpeg-mod waits at a gate while the row acts, so the change
  // falls inside the run.
  ...[
    {
      what: "saved over as a temporary file renamed over it",
      act: (s, a) => {
        writeFileSync(s.p("d/.a.jpg.saving"), EDIT);
        renameSync(s.p("d/.a.jpg.saving"), a);
      },
    },
    { what: "rewritten in place", act: (s, a) => writeFileSync(a, EDIT) },
  ].map(({ what, act }) => ({
    name: `in place, the image ${what} during the run: SOURCE_CHANGED, the new photo kept, nothing to restore`,
    windows: fakeCodecsNeedPosix,
    settings: () => gatedCjpeg(),
    async run(s, x) {
      const a = s.put("d/a.jpg", SMALL);
      await s.start();
      const [t] = await s.include(s.p("d"));
      let saved;
      const [e] = await s.compressWhile([t], {}, s.env.FAKE_CJPEG_MOD_WAIT, () => {
        act(s, a);
        saved = fileState(a);
      });
      x.failure(e, "SOURCE_CHANGED", "compress in place");
      x.untouched(a, saved, "d/a.jpg is the new photo as it was saved");
      await s.restore([t]);
      x.untouched(a, saved, "d/a.jpg after restore (the old original never comes back over it)");
      x.equal(readdirSync(s.p("d")).join(","), "a.jpg", "no temporary file left in d");
    },
  })),
  {
    name: "in place, the image deleted during the run: SOURCE_GONE, never placed; the original is back, uncompressed",
    windows: fakeCodecsNeedPosix,
    settings: () => gatedCjpeg(),
    async run(s, x) {
      const a = s.put("d/a.jpg", SMALL);
      await s.start();
      const [t] = await s.include(s.p("d"));
      const [e] = await s.compressWhile([t], {}, s.env.FAKE_CJPEG_MOD_WAIT, () => unlinkSync(a));
      x.failure(e, "SOURCE_GONE", "compress in place");
      // The run's second name of the image was its only name left: it goes
      // back to its path rather than be deleted; the result goes nowhere.
      x.bytes(a, SMALL, "d/a.jpg holds the original, not a result");
      x.equal(readdirSync(s.p("d")).join(","), "a.jpg", "no temporary file left in d");
    },
  },
  ...[
    { what: "a file written at the free output path", taken: false, error: "OUTPUT_PATH_APPEARED" },
    { what: "the unrelated file at the output path rewritten", taken: true, error: "OUTPUT_PATH_CHANGED" },
  ].map(({ what, taken, error }) => ({
    name: `into a folder, ${what} during the run: ${error}, that file kept`,
    windows: fakeCodecsNeedPosix,
    settings: () => gatedCjpeg(),
    async run(s, x) {
      const a = s.put("d/a.jpg", SMALL);
      const before = fileState(a);
      const out = s.mkdir("out");
      const outA = path.join(out, "a.jpg");
      if (taken) s.put("out/a.jpg", GIF);
      await s.start();
      const [t] = await s.include(s.p("d"));
      let written;
      const [e] = await s.compressWhile([t], { outputDir: out }, s.env.FAKE_CJPEG_MOD_WAIT, () => {
        writeFileSync(outA, EDIT);
        written = fileState(outA);
      });
      x.failure(e, error, "compress into out");
      x.untouched(outA, written, "out/a.jpg is the file written meanwhile");
      x.untouched(a, before, "the source untouched");
      x.equal(readdirSync(out).join(","), "a.jpg", "no temporary file left in out");
      await s.restore([t]);
      x.untouched(outA, written, "out/a.jpg after restore");
    },
  })),
  {
    name: "the image replaced by a smaller version between Include and Compress: a larger result is COMPRESS_LARGER",
    windows: fakeCodecsNeedPosix,
    settings: () => ({
      tools: toolsWithFakes({ "cjpeg-mod": "fake_codec" }),
      // A whole JPEG smaller than the image at Include, larger than the
      // version that replaces it.
      env: { FAKE_CJPEG_MOD_CAT: fixture("small_fuji_finepix40i_600x450_mm.jpg") },
    }),
    async run(s, x) {
      const a = s.put("d/a.jpg", Buffer.concat([SMALL, Buffer.alloc(20000)]));
      await s.start();
      const [t] = await s.include(s.p("d"));
      writeFileSync(s.p("d/.a.jpg.saving"), TINY);
      renameSync(s.p("d/.a.jpg.saving"), a);
      const smaller = fileState(a);
      const [e] = await s.compress([t]);
      x.failure(e, "COMPRESS_LARGER", "compress in place");
      x.untouched(a, smaller, "d/a.jpg is the smaller version");
    },
  },

  // Other service processes and the file system's name rules: two services
  // on one cache folder, the recovery program during a compression, names
  // that differ only in letter case.
  {
    name: "two services on one cache folder: the second refuses what the first holds; each restore gives the original",
    async run(s, x) {
      const a = s.put("d/a.jpg", SMALL);
      const out = s.mkdir("out");
      await s.start();
      const [ta] = await s.include(s.p("d"));
      x.success((await s.compress([ta]))[0], "A: compress in place");
      const aResult = readFileSync(a);
      const b = new Scenario({ sharing: s });
      try {
        await b.start();
        const [tb] = await b.include(b.p("d"));
        for (const options of [{}, { outputDir: out }]) {
          const [eb] = await b.compress([tb], options);
          x.failure(eb, "HELD_BY_OTHER_SERVICE", `B: compress of A's result ${JSON.stringify(options)}`);
        }
        x.bytes(a, aResult, "d/a.jpg still A's result");
        x.equal(readdirSync(out).join(","), "", "nothing written into out");
        // B compressed nothing: its restore leaves A's result alone.
        await b.restore([tb]);
        x.bytes(a, aResult, "d/a.jpg still A's result after B's restore");
        x.equal(await s.restore([ta]), true, "A: restore answer");
        x.bytes(a, SMALL, "d/a.jpg original after A's restore");
        // A has put it back: it holds nothing now. (Included again: the
        // size B knew was that of A's result.)
        await b.remove([tb]);
        const [tb2] = await b.include(b.p("d"));
        x.success((await b.compress([tb2]))[0], "B: compress once A put the original back");
        x.equal(await b.restore([tb2]), true, "B: restore answer");
        x.bytes(a, SMALL, "d/a.jpg original after B's restore");
      } finally {
        await b.kill();
      }
    },
  },
  {
    name: "imgsvc-recover -force -restore while the service compresses the image: refused, the service's backup kept",
    windows: fakeCodecsNeedPosix,
    settings() {
      this.hold = scratchDir("imgsvc-e2e-hold-");
      return {
        tools: toolsWithFakes({ "cjpeg-mod": "hold" }),
        env: { HOLD_DIR: this.hold, HOLD_REAL_DIR: toolsDir },
      };
    },
    async run(s, x) {
      const a = s.put("d/a.jpg", SMALL);
      await s.start();
      const [t] = await s.include(s.p("d"));
      const compressed = s.compress([t]);
      await waitFor(() => existsSync(path.join(this.hold, "started")), "the codec to start");
      // The backup is made while the codec runs, and the service holds the
      // image from when the backup is recorded: until then there is no kept
      // original to name.
      let kept;
      await waitFor(() => {
        const listed = recover("-cacheDir", s.cache, "-list").out.split("\n").map((l) => l.split("\t"));
        kept = listed.find((f) => f[0] === "backup" && f[1] === a)?.[4];
        return kept !== undefined;
      }, "the service's backup to be recorded");
      const elsewhere = s.p("elsewhere.jpg");
      for (const args of [
        ["-force", "-restore", a],
        ["-restore", a],
        ["-force", "-restore", kept, "-to", elsewhere],
      ]) {
        const r = recover("-cacheDir", s.cache, ...args);
        x.equal(r.code, 1, `${args.join(" ")} exit (${r.err.trim()})`);
        x.ok(r.err.includes("a running service"), `${args.join(" ")} says why: ${r.err.trim()}`);
      }
      x.keptInCache(s, SMALL, "the service's backup still kept");
      x.bytes(a, SMALL, "d/a.jpg untouched meanwhile");
      x.ok(!existsSync(elsewhere), "nothing put back elsewhere");
      writeFileSync(path.join(this.hold, "release"), "");
      const [e] = await compressed;
      x.success(e, "compress in place");
      x.equal(await s.restore([t]), true, "restore answer");
      x.bytes(a, SMALL, "d/a.jpg original after restore");
    },
  },
  {
    name: "x/Photo.jpg and y/PHOTO.jpg into one folder: where case is ignored OUTPUT_PATH_TAKEN for one; restores keep each file",
    async run(s, x) {
      const px = s.put("x/Photo.jpg", TINY);
      const py = s.put("y/PHOTO.jpg", SMALL);
      const out = s.mkdir("out");
      await s.start();
      const tasks = await s.include(s.p("x"), s.p("y"));
      x.equal(tasks.length, 2, "two tasks");
      const events = await s.compress(tasks, { outputDir: out });
      if (!onWindows) {
        // Linux's file systems here keep both names apart: two results.
        x.check("both succeed", () => assert.ok(events.every(isSuccess), events.map(showEvent).join(" ")));
        x.equal(readdirSync(out).sort().join(","), "PHOTO.jpg,Photo.jpg", "two results in out");
        x.equal(await s.restore(tasks), true, "restore answer");
      } else {
        // Wine, as Windows, ignores letter case, on drive Z: (a Linux
        // folder) too: both results would take one file in out.
        const won = events.filter(isSuccess);
        x.equal(won.length, 1, `exactly one success (${events.map(showEvent)})`);
        if (won.length === 1) {
          const wi = events.indexOf(won[0]);
          x.failure(events[1 - wi], "OUTPUT_PATH_TAKEN", "the other");
          const names = readdirSync(out);
          x.equal(names.length, 1, `one file in out: ${names}`);
          x.equal(BigInt(fileState(path.join(out, names[0] ?? "-"))?.size ?? -1), won[0].compressedSize, "it is the winner's result");
          // The refused task compressed nothing: its restore changes nothing.
          await s.restore([tasks[1 - wi]]);
          x.equal(readdirSync(out).length, 1, "the winner's result stays after the other's restore");
          x.equal(await s.restore([tasks[wi]]), true, "restore of the winner");
        }
      }
      x.equal(readdirSync(out).join(","), "", "out empty after the restores");
      x.bytes(px, TINY, "x/Photo.jpg untouched");
      x.bytes(py, SMALL, "y/PHOTO.jpg untouched");
    },
  },

  // The cache's index damaged, leftovers of a kill, the cache folder inside
  // an included folder.
  ...[
    ["truncated", (b) => b.subarray(0, b.length >> 1)],
    ["emptied", () => Buffer.alloc(0)],
    ["NUL-filled", (b) => Buffer.alloc(b.length)],
  ].map(([damage, damaged]) => ({
    name: `${damage === "emptied" ? "an" : "a"} ${damage} index: imgsvc-recover -list warns, exits 3 and lists the kept original, which -restore NAME -to puts back`,
    async run(s, x) {
      const a = s.put("d/a.jpg", SMALL);
      await s.start();
      const [t] = await s.include(s.p("d"));
      x.success((await s.compress([t]))[0], "compress in place");
      const result = readFileSync(a);
      await s.kill();
      const backup = path.join(s.cache, "backup");
      for (const n of readdirSync(backup).filter((n) => n.endsWith(".index"))) {
        writeFileSync(path.join(backup, n), damaged(readFileSync(path.join(backup, n))));
      }

      const list = recover("-cacheDir", s.cache, "-list");
      x.equal(list.code, 3, `-list exit (${list.err.trim()})`);
      x.ok(list.err.includes("warning"), `-list warns: ${JSON.stringify(list.err)}`);
      const line = list.out.split("\n").find((l) => l.startsWith("unrecorded\t"));
      x.ok(line, `-list shows the kept original as unrecorded:\n${list.out}`);
      const [, shown, size, , name = ""] = (line ?? "").split("\t");
      x.equal(shown, "", "its image path is not known");
      x.equal(Number(size), SMALL.length, "its size is the original's");
      x.equal(recover("-cacheDir", s.cache, "-restore", a).code, 1, "-restore by image path finds nothing");
      const refused = recover("-cacheDir", s.cache, "-restore", name, "-to", a);
      x.equal(refused.code, 1, "-restore NAME -to over the result is refused");
      x.bytes(a, result, "the result stays");
      const forced = recover("-cacheDir", s.cache, "-force", "-restore", name, "-to", a);
      x.equal(forced.code, 0, `-force -restore NAME -to exit (${forced.err.trim()})`);
      x.bytes(a, SMALL, "the original is back");
      x.keptInCache(s, result, "the result kept in the cache");
    },
  })),
  {
    name: "leftovers of a kill mid-codec (output, the codec's .out.tmpNNN, the second link) are removed by the next run's Include",
    windows: fakeCodecsNeedPosix,
    settings: () => ({
      tools: toolsWithFakes({ gifsicle: "write_then_wait" }),
      env: { FAKE_READY: path.join(scratchDir("imgsvc-e2e-ready-"), "ready") },
    }),
    async run(s, x) {
      const g = s.put("d/g.gif", GIF);
      await s.start();
      const [t] = await s.include(s.p("d"));
      s.compressNoWait([t]);
      while (!existsSync(s.env.FAKE_READY)) await sleep(20);
      await s.kill();
      const left = readdirSync(s.p("d")).filter((n) => n !== "g.gif");
      const uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
      for (const form of [`${uuid}\\.gif`, `${uuid}\\.gif\\.out`, `${uuid}\\.gif\\.out\\.tmp4242`]) {
        x.ok(left.some((n) => new RegExp(`^${form}$`).test(n)), `the kill left ${form}: ${left}`);
      }

      await s.start();
      x.equal(pathsOf(await s.include(s.p("d"))).join(","), g, "include d registers only g.gif");
      x.equal(readdirSync(s.p("d")).join(","), "g.gif", "nothing left beside g.gif");
      x.bytes(g, GIF, "g.gif intact");
      x.equal(fileState(g).nlink, 1, "g.gif has one name");
    },
  },
  {
    name: "a second service's Include leaves alone the temporaries of a compression the first service is running",
    windows: fakeCodecsNeedPosix,
    settings: () => ({
      tools: toolsWithFakes({ gifsicle: "write_then_wait" }),
      env: { FAKE_READY: path.join(scratchDir("imgsvc-e2e-ready-"), "ready") },
    }),
    async run(s, x) {
      s.put("d/g.gif", GIF);
      await s.start();
      const [t] = await s.include(s.p("d"));
      s.compressNoWait([t]);
      while (!existsSync(s.env.FAKE_READY)) await sleep(20);
      const during = readdirSync(s.p("d"));
      x.equal(during.length, 4, `g.gif, its second link, the output and the codec's temporary: ${during}`);
      // Another window of the front-end: a service with a cache of its own.
      const other = await startService({ tools: s.tools, env: s.env });
      try {
        const client = connectClient(other.baseUrl);
        let last = null;
        for await (const m of client.include(create(pb.IncludeRequestSchema, { paths: [s.p("d")] }))) last = m;
        x.equal(pathsOf(last?.images ?? []).join(","), s.p("d/g.gif"), "the second service registers only g.gif");
      } finally {
        await other.stop();
      }
      x.equal(readdirSync(s.p("d")).join(","), during.join(","), "the first service's temporaries stay");
    },
  },
  {
    name: "an Include of a folder that holds the cache folder registers none of the cache's files",
    async run(s, x) {
      s.cache = s.mkdir("d/cache");
      const a = s.put("d/a.jpg", SMALL);
      s.put("d/cache/thumbnail/0000000000000000-0000000.png", PNG);
      s.put("d/cache/backup/kept.jpg", TINY);
      await s.start();
      x.equal(pathsOf(await s.include(s.p("d"))).join(","), a, "include d registers only a.jpg");
      x.equal(pathsOf(await s.include(s.p("d/cache/thumbnail"))).join(","), "", "include of a folder inside the cache registers nothing");
    },
  },

  // Restore without its kept copies, a WebP result over an unrelated file,
  // and Remove or Restore of a task that waits for a slot.
  ...["", "webp_lossy"].map((format) => ({
    name: `cache folder emptied after an in-place compression${format ? " to WebP" : ""}: restore refused, nothing changed`,
    async run(s, x) {
      const a = s.put("d/a.jpg", SMALL);
      const out = format ? `${a}.webp` : a;
      await s.start();
      const [t] = await s.include(s.p("d"));
      const [e] = await s.compress([t], { format });
      x.success(e, "compress in place");
      const result = readFileSync(out);
      // A cleaner empties the cache folder.
      for (const n of readdirSync(s.cache)) rmSync(path.join(s.cache, n), { recursive: true, force: true });
      x.equal(await s.restore([t]), false, "restore answer");
      x.bytes(out, result, `${path.basename(out)} still the result`);
      if (format) x.equal(fileState(a)?.kind ?? "none", "none", "a.jpg still absent");
      // Still compressed: a second request makes no second lossy generation.
      const [again] = await s.compress([t], { format });
      x.failure(again, "ALREADY_COMPRESSED", "compress again");
      x.bytes(out, result, `${path.basename(out)} after the second request`);
    },
  })),
  {
    name: "WebP in place over an unrelated a.jpg.webp: restore gives a.jpg back and puts the unrelated file back",
    async run(s, x) {
      const a = s.put("d/a.jpg", SMALL);
      const unrelated = s.put("d/a.jpg.webp", EDIT, { mode: 0o640 });
      await s.start();
      const [t] = await s.include(s.p("d"));
      const [e] = await s.compress([t], { format: "webp_lossy" });
      x.success(e, "compress in place to WebP");
      x.equal(BigInt(fileState(unrelated)?.size ?? -1), e?.compressedSize, "a.jpg.webp is the result");
      x.equal(await s.restore([t]), true, "restore answer");
      x.bytes(a, SMALL, "a.jpg the original");
      x.bytes(unrelated, EDIT, "a.jpg.webp the unrelated file again");
      x.equal(permissionBits(fileState(unrelated)?.mode), permissionBits(0o640), "its permission bits");
      x.equal(filesWithBytes(path.join(s.cache, "backup"), EDIT).length, 0, "no copy of it left in the cache");
    },
  },
  ...["remove", "restore"].map((op) => ({
    name: `one slot, a b c compressed, b ${op}d while a runs: b never compressed, no event for it`,
    windows: fakeCodecsNeedPosix,
    settings() {
      const gate = gatedTools(["cjpeg-mod"]);
      return { tools: gate.tools, env: gate.env, cpus: oneProcessor(), gate };
    },
    async run(s, x) {
      const files = ["a", "b", "c"].map((n) => s.put(`d/${n}.jpg`, SMALL, { mtime: PAST }));
      const bBefore = fileState(files[1]);
      await s.start();
      const [a, b, c] = await s.include(s.p("d"));
      s.compressNoWait([a, b, c]);
      await waitFor(() => s.gate.started() > 0, "a's codec started");
      x.equal(op === "remove" ? await s.remove([b]) : await s.restore([b]), true, `${op} answer`);
      s.gate.open();
      // One slot, first in first out: b's events would come before c's end.
      await waitFor(() => s.outcomes(a.id).length > 0 && s.outcomes(c.id).length > 0, "a's and c's outcomes", 60000);
      x.success(s.outcomes(a.id)[0], "a compressed");
      x.success(s.outcomes(c.id)[0], "c compressed");
      x.equal(s.events.filter((e) => e.id === b.id).map(showEvent).join(" "), "", "events of b");
      x.untouched(files[1], bBefore, "b.jpg");
      x.equal(filesWithBytes(path.join(s.cache, "backup"), SMALL).length, 2, "kept originals: a's and c's only");
      x.equal(await s.restore([b]), true, "a restore of b afterwards");
      x.untouched(files[1], bBefore, "b.jpg after that restore");
    },
  })),
  // PNG colour chunks: the quantiser strips them without converting the
  // pixels, so a result must carry the source's own (the same bytes, before
  // PLTE and IDAT) and nothing else of its metadata.
  ...[
    { name: "a PNG with a display profile compressed in place", file: "rgb_iccp_text.png", options: {}, want: ["iCCP"] },
    { name: "a PNG with a display profile resized to a target size", file: "rgb_iccp_text.png", options: { targetSize: 5000n, targetWidth: 16n, targetHeight: 16n }, want: ["iCCP"] },
    { name: "a PNG without colour chunks compressed in place", file: "rgb_nochunks.png", options: {}, want: [] },
  ].map((c) => ({
    name: `${c.name}: the result carries ${c.want.join(", ") || "no colour chunks"} as the source had, is smaller and valid`,
    async run(s, x) {
      const original = readFileSync(path.join(here, "../testdata/codecs", c.file));
      const a = s.put(`d/${c.file}`, original);
      await s.start();
      const [t] = await s.include(s.p("d"));
      const [e] = await s.compress([t], c.options);
      x.success(e, "compress in place");
      const result = fileState(a)?.bytes ?? Buffer.alloc(0);
      x.check("smaller", () => assert.ok(result.length < original.length, `${result.length} >= ${original.length}`));
      const colour = (chunks) => chunks.filter((k) => COLOUR_CHUNKS.includes(k.type));
      const before = pngChunks(original);
      const after = pngChunks(result);
      x.equal(colour(after).map((k) => k.type).join(","), c.want.join(","), "colour chunks of the result");
      x.check("the same colour chunk bytes as the source", () =>
        assert.deepEqual(colour(after).map((k) => k.bytes.toString("hex")), colour(before).map((k) => k.bytes.toString("hex"))));
      x.check("colour chunks right after IHDR, before PLTE and IDAT", () =>
        assert.deepEqual(after.slice(0, 1 + c.want.length).map((k) => k.type), ["IHDR", ...c.want]));
      x.check("every CRC right, ends with IEND", () => {
        for (const k of after) assert.ok(k.crcOk, `${k.type} CRC`);
        assert.equal(after.at(-1)?.type, "IEND");
      });
      x.equal(after.filter((k) => !["IHDR", "PLTE", "tRNS", "IDAT", "IEND", ...COLOUR_CHUNKS].includes(k.type)).map((k) => k.type).join(","), "", "other metadata");
      x.equal(await s.restore([t]), true, "restore answer");
      x.bytes(a, original, "the original after restore");
    },
  })),

  // Animated PNGs, and what codec failures say.
  {
    name: "an animated PNG: every Compress and CompressSync is ANIMATED_PNG_NOT_SUPPORTED, the file untouched; its thumbnail is its first frame",
    async run(s, x) {
      const a = s.put("d/anim.png", APNG, { mtime: PAST });
      const before = fileState(a);
      const out = s.mkdir("out");
      await s.start();
      const [t] = await s.include(s.p("d"));
      for (const [what, options] of [
        ["in place", {}],
        ["into a folder", { outputDir: out }],
        ["to WebP", { format: "webp_lossless" }],
        ["to a target size", { targetSize: 2000n }],
      ]) {
        const [e] = await s.compress([t], options);
        x.failure(e, "ANIMATED_PNG_NOT_SUPPORTED", what);
        x.untouched(a, before, `${what}: anim.png`);
      }
      for (const [what, outputDir] of [
        ["CompressSync in place", s.p("d")],
        ["CompressSync into a folder", out],
      ]) {
        let message = "";
        try {
          await s.compressSync(a, { outputDir });
        } catch (err) {
          message = err.rawMessage;
        }
        x.equal(message, "ANIMATED_PNG_NOT_SUPPORTED", what);
        x.untouched(a, before, `${what}: anim.png`);
      }
      x.equal(readdirSync(out).join(","), "", "nothing written into out");
      x.equal(readdirSync(s.p("d")).join(","), "anim.png", "nothing beside the image");
      x.equal(filesWithBytes(path.join(s.cache, "backup"), APNG).length, 0, "no kept copy of it");
      const res = await httpRequest(s.svc.port, { path: `/image/${t.id}/thumbnail` });
      x.equal(res.status, 200, "thumbnail answer");
      x.ok(res.body.subarray(1, 4).toString() === "PNG", "the thumbnail is a PNG");
      x.ok(!res.body.includes("acTL"), "the thumbnail is a still");
    },
  },
  {
    name: "a damaged PNG: the codec's error names the image's path, never a temporary name",
    async run(s, x) {
      const a = s.put("d/cut.png", PNG.subarray(0, PNG.length / 2));
      const out = s.mkdir("out");
      const uuid = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-/;
      await s.start();
      const [t] = await s.include(s.p("d"));
      // The Windows cwebp prints only the first letter of a file name.
      for (const [what, options, namesFile] of [
        ["in place", {}, true],
        ["to WebP", { format: "webp_lossy" }, !onWindows],
      ]) {
        const [e] = await s.compress([t], options);
        x.failure(e, namesFile ? a : "", `${what}: the error names ${a}`);
        x.ok(!uuid.test(e?.error ?? ""), `${what}: no temporary name in ${JSON.stringify(e?.error)}`);
      }
      let message = "";
      try {
        await s.compressSync(a, { outputDir: out });
      } catch (err) {
        message = fromServiceText(err.rawMessage);
      }
      x.ok(message.includes(a), `CompressSync: the error names ${a}: ${JSON.stringify(message)}`);
      x.ok(!uuid.test(message), "CompressSync: no temporary name");
      x.bytes(a, PNG.subarray(0, PNG.length / 2), "the image untouched");
      x.equal(readdirSync(s.p("d")).join(","), "cut.png", "nothing beside the image");
    },
  },

  // CompressSync repeated over one output: only files that were somebody
  // else's are kept, in one run and across runs, and the kept copies still
  // go back with imgsvc-recover.
  ...[
    ["a free output path", "out", null],
    ["an unrelated file at the output path", "out", TINY],
    ["in place", "d", SMALL],
  ].map(([where, outDir, before]) => ({
    name: `CompressSync 20 times over ${where}: at most the first file kept, an edit between calls kept, nothing more after a restart`,
    async run(s, x) {
      const src = s.put("d/a.jpg", SMALL);
      const out = path.join(s.mkdir(outDir), "a.jpg");
      if (before && out !== src) s.put(`${outDir}/a.jpg`, before);
      const backup = path.join(s.cache, "backup");
      const keptFiles = () => (existsSync(backup) ? readdirSync(backup).filter((n) => !n.endsWith(".index")).length : 0);
      const calls = async (n, what) => {
        for (let i = 0; i < n; i++) {
          const res = await s.compressSync(src, { outputDir: s.p(outDir) });
          x.equal(res.compressedPath, out, `${what} ${i}: the output path`);
        }
      };
      await s.start();
      await calls(20, "run 1");
      x.equal(keptFiles(), before ? 1 : 0, "kept copies after 20 calls");
      if (before) x.keptInCache(s, before, "the file there before the first call");
      // Another program rewrites the result between two calls.
      writeFileSync(out, EDIT);
      await calls(2, "after the edit");
      x.keptInCache(s, EDIT, "the edited file");
      x.equal(keptFiles(), (before ? 1 : 0) + 1, "kept copies after the edit");
      // A new run replaces the result recorded as placed without keeping it.
      await s.kill();
      await s.start();
      await calls(5, "run 2");
      x.equal(keptFiles(), (before ? 1 : 0) + 1, "kept copies after a second run");
      await s.kill();
      // The newest kept copy is the edit; the file there is what run 2's last
      // call placed (recorded for that copy), so no -force is needed.
      const first = recover("-cacheDir", s.cache, "-restore", out);
      x.equal(first.code, 0, `-restore exit (${first.err.trim()})`);
      x.bytes(out, EDIT, "after -restore: the edited file");
      if (before) {
        // The file there now is the other program's edit, not what the
        // service wrote over the first file: refused, unless forced.
        const refused = recover("-cacheDir", s.cache, "-restore", out);
        x.equal(refused.code, 1, "-restore over the edit exits 1");
        x.bytes(out, EDIT, "the edit stays");
        const forced = recover("-cacheDir", s.cache, "-force", "-restore", out);
        x.equal(forced.code, 0, `-restore -force exit (${forced.err.trim()})`);
        x.bytes(out, before, "after -restore -force: the file there before the first call");
        x.keptInCache(s, EDIT, "the edit kept in the cache");
      }
    },
  })),

  // The cache's footprint: the index drops earlier runs' records of copies
  // that are gone at start-up, and imgsvc-recover -prune reclaims old kept
  // originals whose image still holds the service's result.
  {
    name: "compress and restore over five runs: each start drops the index files of earlier runs whose copies are gone, a copy still kept keeps its records",
    async run(s, x) {
      const a = s.put("d/a.jpg", SMALL);
      const b = s.put("e/b.jpg", SMALL);
      const backup = path.join(s.cache, "backup");
      const indexFiles = () => readdirSync(backup).filter((n) => n.endsWith(".index")).sort();
      await s.start();
      let [ta] = await s.include(s.p("d"));
      x.success((await s.compress([ta]))[0], "run 1: compress a, left compressed");
      const aResult = readFileSync(a);
      await s.kill();
      const run1 = indexFiles();
      const run1Bytes = run1.map((n) => readFileSync(path.join(backup, n)));
      for (let run = 2; run <= 5; run++) {
        await s.start();
        x.equal(indexFiles().join(","), run1.join(","), `run ${run} at start: only run 1's index file`);
        const [tb] = await s.include(s.p("e"));
        x.success((await s.compress([tb]))[0], `run ${run}: compress b`);
        x.equal(await s.restore([tb]), true, `run ${run}: restore b`);
        x.bytes(b, SMALL, `run ${run}: b restored`);
        await s.kill();
      }
      await s.start();
      x.equal(indexFiles().join(","), run1.join(","), "after five runs: only run 1's index file");
      run1.forEach((n, i) => x.ok(readFileSync(path.join(backup, n)).equals(run1Bytes[i]), `${n} unchanged`));
      await s.kill();
      const restored = recover("-cacheDir", s.cache, "-restore", a);
      x.equal(restored.code, 0, `-restore a exit (${restored.err.trim()})`);
      x.bytes(a, SMALL, "a's original back");
      x.ok(!aResult.equals(SMALL), "a had been compressed");
    },
  },
  {
    name: "imgsvc-recover -prune: lists first, refuses a running service's backups, removes only old originals whose image is still the service's result",
    async run(s, x) {
      const a = s.put("d/a.jpg", SMALL);
      const b = s.put("d/b.jpg", SMALL);
      const backup = path.join(s.cache, "backup");
      const keptFiles = () => readdirSync(backup).filter((n) => !n.endsWith(".index"));
      const lineOf = (out, p) => out.split("\n").map((l) => l.split("\t")).find((f) => f[2] === p) ?? [];
      await s.start();
      const tasks = await s.include(s.p("d"));
      for (const r of await s.compress(tasks)) x.success(r, "compress in place");
      const aResult = readFileSync(a);
      // The service still runs: its backups are refused.
      let pruned = recover("-cacheDir", s.cache, "-prune", "0", "-remove");
      x.equal(pruned.code, 0, `-prune while the service runs exit (${pruned.err.trim()})`);
      x.equal(lineOf(pruned.out, a)[0], "kept", `a kept while the service runs:\n${pruned.out}`);
      x.ok((lineOf(pruned.out, a)[6] ?? "").includes("running service"), "the reason: a running service");
      x.equal(keptFiles().length, 2, "both originals still kept");
      await s.kill();
      // Another program writes b after the service ended.
      writeFileSync(b, EDIT);
      const dry = recover("-cacheDir", s.cache, "-prune", "0");
      x.equal(dry.code, 0, `dry run exit (${dry.err.trim()})`);
      x.equal(lineOf(dry.out, a)[0], "would remove", `the dry run would remove a's original:\n${dry.out}`);
      x.equal(lineOf(dry.out, b)[0], "keep", "b's original kept: b was edited");
      x.equal(keptFiles().length, 2, "the dry run removed nothing");
      const younger = recover("-cacheDir", s.cache, "-prune", "1", "-remove");
      x.equal(lineOf(younger.out, a)[0], "kept", "a's original is younger than a day");
      pruned = recover("-cacheDir", s.cache, "-prune", "0", "-remove");
      x.equal(pruned.code, 0, `-prune -remove exit (${pruned.err.trim()})`);
      x.equal(lineOf(pruned.out, a)[0], "removed", `a's original removed:\n${pruned.out}`);
      x.equal(keptFiles().length, 1, "b's original is left");
      x.keptInCache(s, SMALL, "b's original in the cache");
      x.bytes(a, aResult, "a still the service's result");
      x.bytes(b, EDIT, "b still the edit");
      const list = recover("-cacheDir", s.cache, "-list");
      x.equal(list.code, 0, `-list exit (${list.err.trim()})`);
      x.ok(list.out.includes(`total: 1 kept file, ${SMALL.length} bytes`), `-list totals:\n${list.out}`);
      x.ok(!list.out.includes(a), "a no longer listed");
    },
  },
];

const COLOUR_CHUNKS = ["iCCP", "sRGB", "gAMA", "cHRM", "cICP"];

// The chunks of a PNG: type, whole bytes, and whether the CRC matches.
function pngChunks(png) {
  const chunks = [];
  let pos = 8;
  while (pos + 12 <= png.length) {
    const n = png.readUInt32BE(pos);
    if (pos + 12 + n > png.length) break;
    const type = png.toString("latin1", pos + 4, pos + 8);
    const crc = png.readUInt32BE(pos + 8 + n);
    chunks.push({ type, bytes: png.subarray(pos, pos + 12 + n), crcOk: crc32(png.subarray(pos + 4, pos + 8 + n)) === crc });
    pos += 12 + n;
  }
  return chunks;
}

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  }
  return (c ^ 0xffffffff) >>> 0;
}

// Settings for a row whose stand-in cjpeg-mod waits at a gate
// (Scenario.compressWhile), then prints a whole JPEG smaller than SMALL.
function gatedCjpeg() {
  return {
    tools: toolsWithFakes({ "cjpeg-mod": "fake_codec" }),
    env: {
      FAKE_CJPEG_MOD_WAIT: path.join(scratchDir("imgsvc-e2e-gate-"), "go"),
      FAKE_CJPEG_MOD_CAT: fixture("tiny_canon_40d_100x68.jpg"),
    },
  };
}

describe("file safety: sequences of ordinary commands", () => {
  for (const row of rows) {
    test(row.name, { timeout: 90000, skip: notOnWindows(row.windows) }, async () => {
      const s = new Scenario(row.settings?.() ?? {});
      const x = new Expect();
      try {
        await row.run(s, x);
      } finally {
        await s.kill();
      }
      x.done();
    });
  }
});

// The service is killed at random instants while it compresses a batch of
// tasks in place (with backups). After each kill every image is at its path,
// whole: the original or the complete result; and where it is the result,
// the original is kept in the backup folder. (compress_sync.test.mjs does
// the same for CompressSync, which keeps no backup.) On Windows the service
// puts its codec programs in a job that ends them when it ends: none may be
// left running after a kill.
describe("file safety: killed during an in-place batch", () => {
  const kills = Number(process.env.BATCH_KILLS ?? 8);
  const originals = new Map([
    ["tiny.jpg", TINY],
    ["small.jpg", SMALL],
    ["palette.png", PNG],
    ["still.gif", GIF],
  ]);

  test(`${kills} kills`, { timeout: 180000 }, async () => {
    // The codecs are deterministic: an image's complete result is what a
    // compression into another folder writes. A whole pass in place, on
    // other copies, gives the span the kills fall in.
    const results = new Map();
    let passMs;
    {
      const s = new Scenario();
      for (const [n, b] of originals) {
        s.put(`d/${n}`, b);
        s.put(`timed/${n}`, b);
      }
      const ref = s.mkdir("ref");
      await s.start();
      try {
        const tasks = await s.include(s.p("d"));
        const events = await s.compress(tasks, { outputDir: ref });
        assert.ok(events.every(isSuccess), events.map(showEvent).join(" "));
        for (const n of originals.keys()) results.set(n, readFileSync(path.join(ref, n)));
        const timed = await s.include(s.p("timed"));
        const started = Date.now();
        const inPlace = await s.compress(timed);
        passMs = Date.now() - started;
        assert.ok(inPlace.every(isSuccess), inPlace.map(showEvent).join(" "));
      } finally {
        await s.kill();
      }
    }
    const seen = { original: 0, result: 0 };
    let codecsAtKill = 0;
    for (let i = 0; i < kills; i++) {
      const s = new Scenario();
      for (const [n, b] of originals) s.put(`d/${n}`, b);
      await s.start();
      const tasks = await s.include(s.p("d"));
      s.compressNoWait(tasks);
      await sleep(Math.random() * passMs);
      if (codecsRunning({ mentioning: s.root + "/" }).length > 0) codecsAtKill++;
      await s.kill();
      if (onWindows) {
        // The system ends the job's programs once the service's last handle
        // to it is gone, a moment after the service.
        const deadline = Date.now() + 10000;
        let left;
        while ((left = codecsRunning({ mentioning: s.root + "/" })).length > 0 && Date.now() < deadline) await sleep(50);
        assert.deepEqual(left.map((c) => c.commandLine), [], `round ${i}: codec programs left running after the kill`);
      }
      for (const [n, original] of originals) {
        const now = fileState(s.p(`d/${n}`));
        assert.ok(now?.kind === "file", `round ${i}: d/${n} is gone`);
        if (now.bytes.equals(original)) {
          seen.original++;
        } else if (now.bytes.equals(results.get(n))) {
          seen.result++;
          assert.ok(filesWithBytes(path.join(s.cache, "backup"), original).length > 0, `round ${i}: ${n} replaced, its original not kept`);
        } else {
          assert.fail(`round ${i}: d/${n} is neither the original nor the whole result (${now.size} bytes)`);
        }
      }
    }
    const codecs = onWindows ? `, a codec running at ${codecsAtKill} of the kills` : "";
    console.log(`batch kills: ${kills}, pass ${passMs} ms, images seen ${JSON.stringify(seen)}${codecs}`);
  });
});
