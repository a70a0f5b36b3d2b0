// Plain HTTP next to the bridge: the liveness route, what a gRPC-Web answer
// carries for cross-origin callers, and the preflight that is not answered.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { create, grpcWebFrame, httpRequest, parseGrpcWebBody, pb, startService } from "./lib/service.mjs";
import { toBinary } from "@bufbuild/protobuf";

describe("service host over HTTP", () => {
  let svc;
  before(async () => {
    svc = await startService();
  });
  after(async () => {
    await svc?.stop();
  });

  test("GET /info answers the ack object", async () => {
    const res = await httpRequest(svc.port, { path: "/info" });
    assert.equal(res.status, 200);
    assert.equal(res.headers["content-type"], "application/json; charset=utf-8");
    assert.equal(res.body.toString(), '{"ack":true}');
  });

  test("a gRPC-Web answer carries the two CORS headers", async () => {
    const body = grpcWebFrame(toBinary(pb.CompressRequestSchema, create(pb.CompressRequestSchema, { ids: [1n] })));
    const res = await httpRequest(svc.port, {
      method: "POST",
      path: "/Service/Compress",
      headers: {
        "content-type": "application/grpc-web+proto",
        "x-grpc-web": "1",
        origin: "http://localhost:3000",
      },
      body,
    });
    assert.equal(res.status, 200);
    assert.match(res.headers["content-type"], /^application\/grpc-web/);
    assert.equal(res.headers["access-control-allow-origin"], "*");
    assert.equal(res.headers["access-control-allow-headers"], "*");
    // The status travels in the trailer frame, or in the headers for a
    // trailers-only answer.
    const { trailer } = parseGrpcWebBody(res.body);
    const code = trailer?.["grpc-status"] ?? res.headers["grpc-status"];
    assert.equal(code, "12");
  });

  test("a CORS preflight to a method path is a plain 404", async () => {
    const res = await httpRequest(svc.port, {
      method: "OPTIONS",
      path: "/Service/Compress",
      headers: {
        origin: "http://localhost:3000",
        "access-control-request-method": "POST",
        "access-control-request-headers": "content-type,x-grpc-web",
      },
    });
    assert.equal(res.status, 404);
    assert.equal(res.body.toString(), "404 page not found");
    const cors = Object.keys(res.headers).filter((h) => h.startsWith("access-control-"));
    assert.deepEqual(cors, []);
  });
});
