#pragma once
// What the model-login commands share with the model lists and with their tests.

#include <string>
#include <string_view>

#include "app/account/model_resolution.hpp"

namespace brelin {

// "custom:" and a slug of the name: lower-cased, every run of characters other than ASCII letters and digits
// made one "-", none at either end ("provider" when nothing is left); "-2", "-3", … appended while
// `providers` already has that id.
std::string custom_provider_id(std::string_view name, const ProviderTable& providers);

// A typed address with white space, then every trailing "/", trimmed.
std::string trimmed_address(std::string_view address);

}  // namespace brelin
