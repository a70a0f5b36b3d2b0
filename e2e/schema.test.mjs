// The committed client code must match rpc.proto: regenerate and compare.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const root = path.dirname(fileURLToPath(import.meta.url));

function hasProtoc() {
  try {
    execFileSync("protoc", ["--version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

test("gen/rpc_pb.js is generated from the current rpc.proto", { skip: !hasProtoc() && "protoc not installed" }, () => {
  const out = mkdtempSync(path.join(os.tmpdir(), "rpc-gen-"));
  try {
    execFileSync(
      "protoc",
      [
        `--plugin=protoc-gen-es=${path.join(root, "node_modules/.bin/protoc-gen-es")}`,
        `--es_out=${out}`,
        "--es_opt=target=js",
        "-I",
        path.join(root, "../src/rpc"),
        path.join(root, "../src/rpc/rpc.proto"),
      ],
      { stdio: "pipe" },
    );
    assert.equal(
      readFileSync(path.join(out, "rpc_pb.js"), "utf8"),
      readFileSync(path.join(root, "gen/rpc_pb.js"), "utf8"),
      "run `npm run generate` in e2e/ and commit gen/rpc_pb.js",
    );
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});
