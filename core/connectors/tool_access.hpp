#pragma once
// What a connector's tool does to the person's data.

namespace brelin {

// Read, change or send. Shown as "Read", "Change", "Send".
enum class ToolAccess { Read, Change, Send };

}  // namespace brelin
