// An agent as the official MCP SDK makes one: connects to a running
// orvelctl serve over Streamable HTTP, lists the tools and calls the ones
// asked for, and prints what it got as one JSON document.
//
//   node client.mjs URL SECRET|- CALLS_JSON
//   node client.mjs stdio PROGRAM PROFILE CLIENT CALLS_JSON
//
// The second form speaks MCP over standard input and output to the
// program's bridge, "PROGRAM --profile PROFILE mcp --client CLIENT".
// SECRET "-" connects without credentials; MCP_BRIDGE_CLIENT in the
// environment names the registered client the HTTP requests speak for. CALLS_JSON is an array of
// {"name": ..., "arguments": {...}}. The output holds the server's name and
// version, the protocol version, the tool names, each call's result (or its
// error text) and, when connecting failed, "failed" with the error's text.
// Over HTTP, MCP_CLIENT in the environment names the agent client, sent as
// the x-tovra-bridge-client header.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const args = process.argv.slice(2);
let transport, callsText;
if (args[0] === "stdio") {
  const [, program, profile, clientId, calls] = args;
  callsText = calls;
  transport = new StdioClientTransport({
    command: program,
    args: ["--profile", profile, "mcp", "--client", clientId],
    env: process.env,
    stderr: "inherit",
  });
} else {
  const [url, secret, calls] = args;
  callsText = calls;
  const headers = secret === "-" ? {} : { Authorization: `Bearer ${secret}` };
  if (process.env.MCP_BRIDGE_CLIENT) headers["x-tovra-bridge-client"] = process.env.MCP_BRIDGE_CLIENT;
  transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
}
const client = new Client({ name: "orvel-e2e-agent", version: "1.0.0" });
const out = {};
try {
  await client.connect(transport);
  out.server = client.getServerVersion();
  out.instructions = client.getInstructions();
  out.session = transport.sessionId;
  out.protocol = transport.protocolVersion;
  const listed = await client.listTools();
  out.tools = listed.tools.map((t) => t.name);
  out.calls = [];
  for (const call of JSON.parse(callsText || "[]")) {
    try {
      out.calls.push({ name: call.name, result: await client.callTool({ name: call.name, arguments: call.arguments }) });
    } catch (e) {
      out.calls.push({ name: call.name, error: String(e && e.message ? e.message : e) });
    }
  }
  if (transport.terminateSession) await transport.terminateSession();
  await client.close();
} catch (e) {
  out.failed = String(e && e.message ? e.message : e);
}
process.stdout.write(JSON.stringify(out) + "\n");
