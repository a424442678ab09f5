// The readable pieces of one streamed model event, whatever the provider's wire format. The key prefixes keep
// the formats apart: "a" Anthropic Messages, "r" OpenAI Responses, "o" Chat Completions.

function anthropic(event) {
  const key = "a" + event.index;
  if (event.type === "content_block_start") {
    const block = event.content_block;
    return block && block.type === "tool_use" ? [{ kind: "tool", key, text: "", name: block.name }] : [];
  }
  const delta = event.delta || {};
  switch (delta.type) {
    case "text_delta":
      return [{ kind: "text", key, text: delta.text }];
    case "thinking_delta":
      return [{ kind: "thinking", key, text: delta.thinking }];
    case "input_json_delta":
      return [{ kind: "tool", key, text: delta.partial_json }];
    default:
      return [];
  }
}

function responses(event, type) {
  const key = "r" + (event.item_id ?? "");
  if (type === "response.output_text.delta") return [{ kind: "text", key, text: event.delta }];
  if (type.startsWith("response.reasoning") && type.endsWith(".delta")) return [{ kind: "thinking", key, text: event.delta }];
  if (type === "response.function_call_arguments.delta") return [{ kind: "tool", key, text: event.delta }];
  const item = event.item;
  return item && item.type === "function_call" ? [{ kind: "tool", key: "r" + item.id, text: "", name: item.name }] : [];
}

function chatCompletions(event) {
  const choice = event.choices[0];
  const delta = choice && (choice.delta || choice.message);
  if (!delta) return [];
  const pieces = [];
  if (delta.content) pieces.push({ kind: "text", key: "o", text: delta.content });
  const reasoning = delta.reasoning_content || delta.reasoning;
  if (reasoning) pieces.push({ kind: "thinking", key: "o", text: reasoning });
  for (const call of Array.isArray(delta.tool_calls) ? delta.tool_calls : []) {
    const fn = call.function || {};
    const piece = { kind: "tool", key: "o" + (call.index ?? 0), text: fn.arguments == null ? "" : String(fn.arguments) };
    if (fn.name) piece.name = fn.name;
    pieces.push(piece);
  }
  return pieces;
}

/** The pieces (`kind`, `key`, `text`, and `name` on the piece that names a tool) of one event's data text. */
export function extract(data) {
  let event;
  try {
    event = JSON.parse(data);
  } catch {
    return [];
  }
  if (!event || typeof event !== "object") return [];
  const type = typeof event.type === "string" ? event.type : "";
  if (type === "content_block_start" || type === "content_block_delta") return anthropic(event);
  if (
    type === "response.output_text.delta" ||
    (type.startsWith("response.reasoning") && type.endsWith(".delta")) ||
    type === "response.function_call_arguments.delta" ||
    type === "response.output_item.added"
  )
    return responses(event, type);
  if (Array.isArray(event.choices)) return chatCompletions(event);
  return [];
}
