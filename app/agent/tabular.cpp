/*
 * Adapts the turn's SheetImporter interface to the core spreadsheet functions: files are moved
 * into the core's type, imported together, and the answer is translated back.
 */
#include "app/agent/tabular.hpp"

#include "core/tabular.hpp"

namespace brelin {
namespace {

class TabularSheets final : public SheetImporter {
  public:
    bool is_data_file(std::string_view name) override { return brelin::is_data_file(name); }

    // The error side is never returned here. Earlier failures are handed to the core import along
    // with the files, and its note goes back to the caller.
    std::expected<SheetImport, std::string> import(std::vector<SheetFile> files,
                                                   std::vector<std::string> failures,
                                                   const std::filesystem::path& folder) override {
        std::vector<AttachedSheet> sheets;
        sheets.reserve(files.size());
        for (SheetFile& file : files) sheets.push_back({std::move(file.name), std::move(file.bytes)});
        AttachedDatabase made = import_attached_sheets(std::move(sheets), std::move(failures), folder);
        SheetImport out;
        // An empty database value means none was made, so the field keeps its default.
        if (!made.database.empty()) out.database = std::move(made.database);
        out.note = std::move(made.note);
        return out;
    }
};

}  // namespace

std::shared_ptr<SheetImporter> make_sheet_importer() {
    return std::make_shared<TabularSheets>();
}

}  // namespace brelin
