#pragma once
// The vault's sealing service as the privacy store uses it: sealing and opening a text under the vault key
// with a purpose. The shell implements it over the vault (app/state/privacy_vault.hpp); its errors are the
// vault's texts ("The vault is locked.", or a sealed value's own errors).

#include <expected>
#include <string>
#include <string_view>

namespace brelin {

class VaultSealing {
  public:
    virtual ~VaultSealing() = default;
    virtual std::expected<std::string, std::string> seal_value(std::string_view purpose,
                                                               std::string_view plain) = 0;
    virtual std::expected<std::string, std::string> open_sealed_value(std::string_view purpose,
                                                                      std::string_view sealed) = 0;
};

}  // namespace brelin
