// Where the service under test runs: natively on Linux, or as the Windows
// build (imgsvc.exe) under Wine. Windows mode is chosen by SVC_PLATFORM=win64
// or an SVC_BIN ending in ".exe". In it:
//
// - programs start through scripts/wine-run, which execs Wine's loader, so
//   the child's process id is the Windows program's own process and a
//   SIGKILL to it is the Windows program's sudden end;
// - paths go to the service in Windows form (Wine maps "/" to drive Z:, so
//   /tmp/x is Z:\tmp\x) and paths coming back are mapped to Linux form, so
//   the tests keep working on Linux paths;
// - the codec programs a service left running are found in the process list
//   of Wine's processes (one Linux process each).
//
// On Linux every function here is the identity or empty.
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");

export const onWindows = process.env.SVC_PLATFORM === "win64" || (process.env.SVC_BIN ?? "").toLowerCase().endsWith(".exe");

export const platformName = onWindows ? "win64 under Wine" : "linux";

// The default build folder of this platform's binaries.
export const buildDir = path.join(repo, "build", onWindows ? "win64" : "release");

export const exeSuffix = onWindows ? ".exe" : "";

// The thumbnail library's file name in the tool folder.
export const thumbnailLibrary = onWindows ? "libepeg.dll" : "libepeg.so";

export const wineRun = path.join(repo, "scripts/wine-run");

// The Wine prefix the programs run in: wine-run's choice.
export const winePrefix = process.env.WINEPREFIX ?? path.join(repo, "build/win64/wineprefix");

// The command that runs `bin` with `args` (already in the service's form).
export function programCommand(bin, args, windows = onWindows) {
  return windows ? { file: wineRun, args: [bin, ...args] } : { file: bin, args };
}

// The environment a program of this platform starts with. Wine names Linux
// files through the locale's character set: a UTF-8 one, so that every
// Unicode file name maps one to one.
export function programEnv(env, windows = onWindows) {
  if (!windows) return env;
  return { ...env, LC_ALL: "C.UTF-8", WINEPREFIX: winePrefix };
}

// A Linux path in the form the service takes: Z:\tmp\x for /tmp/x. Relative
// paths and the empty path only change their separators.
export function toService(p) {
  return toServiceOf(p, onWindows);
}

// toService for a service of the given kind (a benchmark may run a Windows
// and a Linux service side by side).
export function toServiceOf(p, windows) {
  if (!windows || typeof p !== "string" || p === "") return p;
  const win = p.replaceAll("/", "\\");
  return p.startsWith("/") ? `Z:${win}` : win;
}

// A path from the service in Linux form: Z:\tmp\x (or the \\?\Z:\ long
// form) as /tmp/x. Other paths are returned as given.
export function fromService(p) {
  return fromServiceOf(p, onWindows);
}

// fromService for a service of the given kind.
export function fromServiceOf(p, windows) {
  if (!windows || typeof p !== "string") return p;
  const m = /^(?:\\\\\?\\)?[Zz]:(\\.*)?$/.exec(p);
  if (!m) return p;
  return (m[1] ?? "\\").replaceAll("\\", "/");
}

// A text from the service (an error) with every Z: path in it in Linux
// form. A path ends at white space, a quote or a '|' (the codec error
// joins); the tests' scratch paths hold none of them.
export function fromServiceText(text) {
  if (!onWindows || typeof text !== "string") return text;
  return text.replace(/(?:\\\\\?\\)?[Zz]:\\[^\s"'|]*/g, (p) => fromService(p));
}

// The fields of the service's messages that hold paths, and those that hold
// texts which may name paths.
const pathFields = new Set(["path", "paths", "outputDir", "compressedPath"]);
const textFields = new Set(["error"]);

// A copy of a protobuf message (and the messages in it) with its path
// fields mapped by `mapPath` and its text fields by `mapText`.
function mapMessage(m, mapPath, mapText) {
  if (m === null || typeof m !== "object" || m instanceof Uint8Array) return m;
  if (Array.isArray(m)) return m.map((v) => mapMessage(v, mapPath, mapText));
  const out = {};
  for (const [k, v] of Object.entries(m)) {
    if (pathFields.has(k)) out[k] = Array.isArray(v) ? v.map(mapPath) : mapPath(v);
    else if (textFields.has(k)) out[k] = mapText(v);
    else out[k] = mapMessage(v, mapPath, mapText);
  }
  return out;
}

// A request message as the service takes it.
export function requestToService(m) {
  return onWindows ? mapMessage(m, toService, (t) => t) : m;
}

// A response message with its paths in Linux form.
export function responseFromService(m) {
  return onWindows ? mapMessage(m, fromService, fromServiceText) : m;
}

// The codec programs (and any other program of the tool folder) running in
// the Wine prefix, as { pid, name, commandLine }, leaving out processes that
// have ended but are not yet reaped. `mentioning` keeps those whose command
// line holds that text (a Linux path is matched in its Windows form). Empty
// on Linux, where the codecs are ordinary processes that the service does
// not end with itself.
export function codecsRunning({ mentioning } = {}) {
  if (!onWindows) return [];
  const want = mentioning === undefined ? null : toService(mentioning).toLowerCase();
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let stat, cmd, environ;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, "latin1");
      cmd = readFileSync(`/proc/${entry}/cmdline`, "utf8").replaceAll("\0", " ").trim();
      environ = readFileSync(`/proc/${entry}/environ`, "utf8");
    } catch {
      continue; // gone meanwhile, or not ours to read
    }
    // The state follows the command name, which is in parentheses.
    const state = stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3);
    if (state === "Z" || state === "X") continue;
    if (!environ.split("\0").includes(`WINEPREFIX=${winePrefix}`)) continue;
    const m = /(?:^|[\\/"])((?:cjpeg-mod|pngquant-mod|advdef|advpng|gifsicle|gif2webp|cwebp)\.exe)/i.exec(cmd);
    if (!m) continue;
    if (want !== null && !cmd.toLowerCase().includes(want)) continue;
    found.push({ pid: Number(entry), name: m[1], commandLine: cmd });
  }
  return found;
}

// The part of a file's permission bits that a test can compare: all of them
// on Linux; on Windows, where a file has no POSIX mode but a read-only
// attribute (which Wine shows as a mode without write bits), whether it is
// read-only.
export function permissionBits(mode) {
  if (!onWindows || mode === undefined) return mode;
  return (mode & 0o222) === 0 ? "read-only" : "writable";
}

// For node:test's `skip` option: the reason when on Windows, else false.
export function notOnWindows(reason) {
  return onWindows ? reason : false;
}
