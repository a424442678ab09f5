#include "app/commands/registrars.hpp"
namespace brelin {
void register_library_export_commands(CommandRegistry&, AppServices&) {}
}  // namespace brelin
