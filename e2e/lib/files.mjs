// What is on disk, as the file-safety tests judge it: a file's bytes and
// identity, the files of a folder tree, the files holding given bytes, and
// the names created in folders while a step runs.
import { createHash } from "node:crypto";
import { existsSync, lstatSync, readdirSync, readFileSync, watch } from "node:fs";
import path from "node:path";

export function sha256(bytes) {
  return createHash("sha256").update(bytes).digest("hex");
}

// The state of the entry at p by its link status: null when there is none;
// else its kind ("file", "link", "dir", "other"), device and inode, size,
// permission bits, modification time in nanoseconds (a BigInt), hard-link
// count and, for a regular file, its bytes.
export function fileState(p) {
  let st;
  try {
    st = lstatSync(p, { bigint: true });
  } catch (err) {
    if (err.code === "ENOENT" || err.code === "ENOTDIR") return null;
    throw err;
  }
  const kind = st.isFile() ? "file" : st.isSymbolicLink() ? "link" : st.isDirectory() ? "dir" : "other";
  return {
    kind,
    dev: st.dev,
    ino: st.ino,
    size: Number(st.size),
    mode: Number(st.mode & 0o7777n),
    mtimeNs: st.mtimeNs,
    nlink: Number(st.nlink),
    bytes: kind === "file" ? readFileSync(p) : null,
  };
}

// Every entry under dir (not following symbolic links), as paths relative to
// dir in ascending order; folders end in "/".
export function listTree(dir) {
  const out = [];
  const walk = (rel) => {
    for (const e of readdirSync(path.join(dir, rel), { withFileTypes: true })) {
      const r = path.join(rel, e.name);
      if (e.isDirectory()) {
        out.push(r + "/");
        walk(r);
      } else {
        out.push(r);
      }
    }
  };
  if (existsSync(dir)) walk("");
  return out.sort();
}

// The regular files under dir whose bytes equal `bytes` (absolute paths).
export function filesWithBytes(dir, bytes) {
  return listTree(dir)
    .filter((r) => !r.endsWith("/"))
    .map((r) => path.join(dir, r))
    .filter((p) => lstatSync(p).isFile() && readFileSync(p).equals(bytes));
}

// Records every name that appears in or leaves the given folders (inotify)
// until close(); `names` lists "<folder>/<name>" as seen.
export function watchNames(dirs) {
  const names = [];
  const watchers = dirs.map((d) =>
    watch(d, (event, name) => {
      if (name) names.push(path.join(d, name.toString()));
    }),
  );
  return {
    names,
    close() {
      for (const w of watchers) w.close();
    },
  };
}
