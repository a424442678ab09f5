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

// A Piper voice small enough to make at test time (a few hundred bytes), that the real sherpa-onnx library
// loads as it loads a Piper medium voice: the inputs x (token ids), x_length and scales, the metadata of a
// Piper export (English, espeak voice "en-us", 22050 Hz). Its sound is sin(id) / 2 of each token id in turn,
// the whole row 400 times over, then the three scales it was given (noise, length, noise width), so a test
// can tell what reached the model. Beside it, a tokens.txt with Piper's four marks, ASCII and the IPA
// letters and signs.
inline bool make_piper_voice(const std::filesystem::path& folder, const std::filesystem::path& model,
                             const std::filesystem::path& tokens) {
    return run_python(folder, R"py(
import sys, onnx
from onnx import helper, TensorProto as T
inputs = [helper.make_tensor_value_info("x", T.INT64, [1, "n"]),
          helper.make_tensor_value_info("x_length", T.INT64, [1]),
          helper.make_tensor_value_info("scales", T.FLOAT, [3])]
output = helper.make_tensor_value_info("y", T.FLOAT, [1, 1, "t"])
constants = [helper.make_tensor("reps", T.INT64, [2], [1, 400]), helper.make_tensor("half", T.FLOAT, [], [0.5]),
             helper.make_tensor("zero", T.INT64, [1], [0]), helper.make_tensor("one", T.INT64, [1], [1])]
nodes = [helper.make_node("Cast", ["x"], ["xf"], to=T.FLOAT), helper.make_node("Sin", ["xf"], ["s"]),
         helper.make_node("Mul", ["s", "half"], ["h"]), helper.make_node("Tile", ["h", "reps"], ["wave"]),
         helper.make_node("Unsqueeze", ["scales", "zero"], ["row"]),
         helper.make_node("Concat", ["wave", "row"], ["all"], axis=1),
         helper.make_node("Unsqueeze", ["all", "one"], ["y"])]
model = helper.make_model(helper.make_graph(nodes, "voice", inputs, [output], constants),
                          opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 7
for key, value in {"model_type": "vits", "comment": "piper", "language": "English", "voice": "en-us",
                   "has_espeak": "1", "n_speakers": "1", "sample_rate": "22050", "add_blank": "1"}.items():
    entry = model.metadata_props.add()
    entry.key, entry.value = key, value
onnx.checker.check_model(model)
onnx.save(model, sys.argv[1])
signs = [chr(c) for c in range(0x21, 0x7f) if chr(c) not in "_^$"]
signs += [chr(c) for c in range(0x250, 0x370)]
signs += [chr(c) for c in (0xE6, 0xE7, 0xF0, 0xF8, 0x127, 0x14B, 0x153, 0x3B2, 0x3B8, 0x3C7, 0x1D7B, 0x2C71)]
with open(sys.argv[2], "w", encoding="utf-8") as f:
    f.write("_ 0\n^ 1\n$ 2\n 3\n")
    for i, sign in enumerate(signs):
        f.write(f"{sign} {i + 4}\n")
)py",
                      {model.string(), tokens.string()});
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
