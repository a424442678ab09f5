#pragma once
// Attached spreadsheets into one database for the turn (core/tabular behind the turn's SheetImporter).

#include <memory>

#include "app/agent/attached_sheets.hpp"

namespace brelin {

std::shared_ptr<SheetImporter> make_sheet_importer();

}  // namespace brelin
