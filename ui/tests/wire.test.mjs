import { test } from "node:test";
import assert from "node:assert/strict";
import { extract } from "../js/core/wire.js";

const cases = [
  ["not JSON", "nope", []],
  ["Anthropic tool start", { type: "content_block_start", index: 2, content_block: { type: "tool_use", name: "render_ui" } }, [{ kind: "tool", key: "a2", text: "", name: "render_ui" }]],
  ["Anthropic text block start", { type: "content_block_start", index: 0, content_block: { type: "text" } }, []],
  ["Anthropic text", { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "Hi" } }, [{ kind: "text", key: "a0", text: "Hi" }]],
  ["Anthropic thinking", { type: "content_block_delta", index: 1, delta: { type: "thinking_delta", thinking: "hm" } }, [{ kind: "thinking", key: "a1", text: "hm" }]],
  ["Anthropic tool input", { type: "content_block_delta", index: 2, delta: { type: "input_json_delta", partial_json: "{\"a\"" } }, [{ kind: "tool", key: "a2", text: "{\"a\"" }]],
  ["Anthropic signature", { type: "content_block_delta", index: 1, delta: { type: "signature_delta", signature: "x" } }, []],
  ["Responses text", { type: "response.output_text.delta", item_id: "m1", delta: "Hi" }, [{ kind: "text", key: "rm1", text: "Hi" }]],
  ["Responses text without item", { type: "response.output_text.delta", delta: "Hi" }, [{ kind: "text", key: "r", text: "Hi" }]],
  ["Responses reasoning", { type: "response.reasoning_summary_text.delta", item_id: "r1", delta: "so" }, [{ kind: "thinking", key: "rr1", text: "so" }]],
  ["Responses arguments", { type: "response.function_call_arguments.delta", item_id: "f1", delta: "{" }, [{ kind: "tool", key: "rf1", text: "{" }]],
  ["Responses call added", { type: "response.output_item.added", item: { type: "function_call", id: "f1", name: "save_app" } }, [{ kind: "tool", key: "rf1", text: "", name: "save_app" }]],
  ["Responses message added", { type: "response.output_item.added", item: { type: "message", id: "m1" } }, []],
  [
    "Chat Completions text and two tools",
    { choices: [{ delta: { content: "Hi", tool_calls: [{ index: 0, function: { name: "a", arguments: "{" } }, { index: 1, function: { arguments: "}" } }] } }] },
    [{ kind: "text", key: "o", text: "Hi" }, { kind: "tool", key: "o0", text: "{", name: "a" }, { kind: "tool", key: "o1", text: "}" }],
  ],
  ["Chat tool without index", { choices: [{ delta: { tool_calls: [{ function: { name: "b" } }] } }] }, [{ kind: "tool", key: "o0", text: "", name: "b" }]],
  ["Chat reasoning", { choices: [{ delta: { reasoning: "r" } }] }, [{ kind: "thinking", key: "o", text: "r" }]],
  ["Chat message", { choices: [{ message: { content: "done" } }] }, [{ kind: "text", key: "o", text: "done" }]],
  ["unknown shape", { type: "ping" }, []],
];

for (const [name, event, pieces] of cases) {
  test(`extract: ${name}`, () => assert.deepEqual(extract(typeof event === "string" ? event : JSON.stringify(event)), pieces));
}
