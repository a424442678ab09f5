#pragma once
// Fixtures made at test time by Debian's python3 (tarfile with bz2, python3-onnx).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace brelin::voices::testing {

// Runs the script with the arguments (paths without quotes); true when it exits with 0.
inline bool run_python(const std::filesystem::path& folder, const std::string& script,
                       const std::vector<std::string>& args) {
    const auto file = folder / "fixture.py";
    std::ofstream(file) << script;
    std::string command = "/usr/bin/python3 '" + file.string() + "'";
    for (const auto& arg : args) command += " '" + arg + "'";
    return std::system(command.c_str()) == 0;
}

// Writes a bzip2 tar archive at argv[1] from the members of the Python list literal `members`: each a tuple
// (name, kind, data, mode, mtime) with kind "file", "dir", "symlink" (data is the target) or "hardlink".
inline bool make_archive(const std::filesystem::path& folder, const std::filesystem::path& out,
                         const std::string& members) {
    const std::string script = R"py(
import io, sys, tarfile
members = )py" + members + R"py(
with tarfile.open(sys.argv[1], "w:bz2", format=tarfile.GNU_FORMAT) as tar:
    for name, kind, data, mode, mtime in members:
        info = tarfile.TarInfo(name)
        info.mode = mode
        info.mtime = mtime
        if kind == "dir":
            info.type = tarfile.DIRTYPE
            tar.addfile(info)
        elif kind == "symlink":
            info.type = tarfile.SYMTYPE
            info.linkname = data
            tar.addfile(info)
        elif kind == "hardlink":
            info.type = tarfile.LNKTYPE
            info.linkname = data
            tar.addfile(info)
        else:
            payload = data if isinstance(data, bytes) else data.encode()
            info.size = len(payload)
            tar.addfile(info, io.BytesIO(payload))
)py";
    return run_python(folder, script, {out.string()});
}

}  // namespace brelin::voices::testing

namespace brelin::voices::testing {

// A tiny valid ONNX model (one Identity node) at `out`.
inline bool make_onnx_model(const std::filesystem::path& folder, const std::filesystem::path& out) {
    return run_python(folder, R"py(
import sys, onnx
from onnx import helper, TensorProto
x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])
y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])
graph = helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "g", [x], [y])
onnx.save(helper.make_model(graph), sys.argv[1])
)py",
                      {out.string()});
}

// The metadata_props of the ONNX model as onnx.load reads them, one "key=value" line each; empty when the
// model does not load.
inline std::string onnx_metadata(const std::filesystem::path& folder, const std::filesystem::path& model) {
    const auto out = folder / "metadata.txt";
    if (!run_python(folder, R"py(
import sys, onnx
model = onnx.load(sys.argv[1])
onnx.checker.check_model(model)
with open(sys.argv[2], "w") as f:
    for p in model.metadata_props:
        f.write(p.key + "=" + p.value + "\n")
)py",
                    {model.string(), out.string()}))
        return {};
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace brelin::voices::testing
