#pragma once
// Picture references: large pictures embedded as data URLs in a conversation's texts are replaced by short
// references ("brelin-img-" + 12 hex digits) before the conversation goes to the model, and put back where
// the model's output uses them. The same picture always gets the same reference.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brelin::llm {

// Reference id -> the full data URL it stands for; owned by the caller, one per conversation.
using ImageRefs = std::unordered_map<std::string, std::string>;

// The 12-hex-digit id of a picture's Base64 text (SipHash-1-3, zero keys, over the text and a 0xFF byte).
std::string image_ref_id(std::string_view base64);

// The text with every data URL of 1000 or more Base64 characters replaced by a reference, or nothing when
// none was replaced. Adds each replaced picture to `refs`.
std::optional<std::string> stub_image_urls(std::string_view text, ImageRefs& refs);

// A copy of the value with every text at any depth stubbed; member names and other values unchanged.
nlohmann::json stub_image_urls_in_value(const nlohmann::json& value, ImageRefs& refs);

// The text with its references replaced by the pictures (a whole stubbed data URL, prefix included, by the
// stored one), or nothing when it held none. An unknown id becomes a transparent one-pixel GIF.
std::optional<std::string> restore_image_refs(std::string_view text, const ImageRefs& refs);

// Restores the references in every text of the value, in place.
void restore_image_refs_in_value(nlohmann::json& value, const ImageRefs& refs);

}  // namespace brelin::llm
