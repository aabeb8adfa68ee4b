// The package as a user gets it: `npm pack` into a scratch folder, the
// tarball's file list, `npm install` of the tarball into a scratch project,
// and a pairing and a responder through `import ... from "@vostrel/relay-client"`
// of the installed copy, whose declared exports match what it exports.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { after, before, test } from "node:test";
import { startRelay } from "./relay.js";

const run = promisify(execFile);
const packageDir = path.join(path.dirname(fileURLToPath(import.meta.url)), "..");
const npm = (args, cwd) => run("npm", [...args, "--no-audit", "--no-fund", "--loglevel=error"],
  { cwd, timeout: 180_000, maxBuffer: 16 << 20 });

let relay;
let scratch;
before(async () => {
  relay = await startRelay();
  scratch = await mkdtemp(path.join(os.tmpdir(), "relay-client-package-"));
});
after(async () => {
  relay.stop();
  await rm(scratch, { recursive: true, force: true });
});

// Run by the installed copy: both halves of a pairing, then a responder.
const USE = `
import { join, newRoomId, respond, tokenMatches } from "@vostrel/relay-client";
const [base, http] = process.argv.slice(2);
const room = newRoomId();
const [a, b] = await Promise.all([join(base, room, "a"), join(base, room, "b")]);
await a.sendText("from the installed copy");
const got = await b.receiveText({ timeoutMs: 10_000 });
const hooks = newRoomId();
const responder = await respond(base, hooks, {
  checkToken: (token) => tokenMatches("installed", token),
  handle: (request, { deadline }) => ({ ok: true, ran: request.id, due: deadline > Date.now() }),
});
const answer = await fetch(http + "/v1/persona/" + hooks + "/v/p/automation/trigger", {
  method: "POST",
  headers: { authorization: "Bearer installed", "content-type": "application/json" },
  body: JSON.stringify({ hook: "h" }),
});
const result = { got, status: answer.status, body: await answer.text() };
await Promise.all([a.close(), b.close(), responder.close()]);
const library = await import("@vostrel/relay-client");
const members = (cls) => Object.getOwnPropertyNames(cls.prototype).filter((name) => name !== "constructor").sort();
console.log(JSON.stringify({
  ...result, exports: Object.keys(library).sort(),
  members: { Peer: members(library.Peer), Responder: members(library.Responder) },
}));
`;

// The runtime names index.d.ts declares (types and interfaces aside).
function declaredValues(declarations) {
  const names = [...declarations.matchAll(/^export (?:declare )?(?:function|class|const) (\w+)/gm)].map((m) => m[1]);
  return [...new Set(names)].sort();
}

// The methods and members a class of index.d.ts declares (constructor aside).
function declaredMembers(declarations, name) {
  const body = declarations.split(`export class ${name} `)[1].split("\n}\n")[0];
  const names = [...body.matchAll(/^ {2}(?:readonly )?(\w+)[<(:]/gm)].map((m) => m[1]);
  return { all: new Set(names), methods: [...body.matchAll(/^ {2}(\w+)[<(]/gm)].map((m) => m[1]) };
}

test("npm pack makes a tarball a user installs and imports as it is", async () => {
  const { stdout } = await npm(["pack", "--json", "--pack-destination", scratch], packageDir);
  const [packed] = JSON.parse(stdout);
  const files = packed.files.map((file) => file.path).sort();
  for (const needed of ["README.md", "index.d.ts", "index.js", "package.json", "src/peer.js"]) {
    assert.ok(files.includes(needed), `${needed} missing from ${files.join(", ")}`);
  }
  const stray = files.filter((file) => /(^|\/)(test|node_modules|bench)\//.test(file) || file.endsWith(".tgz"));
  assert.deepEqual(stray, []);

  const project = path.join(scratch, "app");
  await mkdir(project);
  await writeFile(path.join(project, "package.json"), JSON.stringify({ name: "app", private: true, type: "module" }));
  await npm(["install", "--prefer-offline", path.join(scratch, packed.filename)], project);
  await writeFile(path.join(project, "use.js"), USE);
  const { stdout: out } = await run(process.execPath, ["use.js", relay.base, relay.http],
    { cwd: project, timeout: 60_000 });
  const result = JSON.parse(out);
  assert.deepEqual([result.got, result.status, result.body],
    ["from the installed copy", 200, '{"due":true,"ok":true,"ran":"h"}']);
  const installed = path.join(project, "node_modules", "@vostrel", "relay-client");
  const declarations = await readFile(path.join(installed, "index.d.ts"), "utf8");
  assert.deepEqual(result.exports, declaredValues(declarations));
  for (const [name, runtime] of Object.entries(result.members)) {
    const declared = declaredMembers(declarations, name);
    assert.deepEqual(runtime.filter((member) => !declared.all.has(member)), [], `${name}: undeclared`);
    const inherited = ["addEventListener", "removeEventListener", "constructor"];
    const missing = declared.methods.filter((member) => !runtime.includes(member) && !inherited.includes(member));
    assert.deepEqual(missing, [], `${name}: declared, not there`);
  }
});
