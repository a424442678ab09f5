/*
 * Runs speech recognition through whisper.cpp and checks a model file's layout before the library
 * may parse it. WhisperEngine::load calls check_whisper_file, which walks the header, mel filters,
 * vocabulary and tensors with FileWalk, and then has the library build a context that a
 * WhisperModel owns. Each transcription makes its own decoding state on that shared context and
 * copies the texts out before the state is freed. Failures are described by the library's last
 * error line, which the log callback keeps in one process-wide record; loads and runs clear it
 * before they call the library, so they must not overlap.
 */
#include "core/speech/whisper_engine.hpp"

#include <whisper.h>

#include <array>
#include <cstring>
#include <fstream>
#include <mutex>

#include "base/try.hpp"

namespace brelin::speech {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kGgmlMagic = 0x67676d6c;  // "ggml", little-endian

// The library's last error line. Loads and runs happen one at a time (under the cache's lock), so the line
// read after a failure is that failure's.
struct LibraryLog {
    std::mutex mutex;
    std::string last_error;
    std::string pending;  // an error line the library continues in further calls
};

// A function-local static, so the record exists by the first log call, whichever thread makes that
// call.
LibraryLog& library_log() {
    static LibraryLog log;
    return log;
}

// Called by the library for each log message, which may be just a part of a line. An error "cannot
// open" followed by the continuation " x.bin" and a line break is kept as "cannot open x.bin".
// Other levels are dropped.
void keep_error_line(ggml_log_level level, const char* text, void*) {
    if (text == nullptr) return;
    LibraryLog& log = library_log();
    std::lock_guard lock(log.mutex);
    if (level == GGML_LOG_LEVEL_ERROR) {
        log.pending = text;
    } else if (level == GGML_LOG_LEVEL_CONT && !log.pending.empty()) {
        log.pending += text;
    } else {
        return;
    }
    // Works on a copy, since `pending` must keep its exact text for further continuations. A
    // message of nothing but line breaks and spaces leaves the earlier error in place.
    std::string line = log.pending;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) log.last_error = std::move(line);
}

// Comes before each load and each run, so that a failure without a message of its own is not
// described by an older one.
void forget_error() {
    LibraryLog& log = library_log();
    std::lock_guard lock(log.mutex);
    log.last_error.clear();
    log.pending.clear();
}

// Answers a copy made under the lock, as a later log call may replace the stored text.
std::string error_or(std::string_view fallback) {
    LibraryLog& log = library_log();
    std::lock_guard lock(log.mutex);
    return log.last_error.empty() ? std::string(fallback) : log.last_error;
}

// Reads a whisper.cpp model's layout without trusting any of it.
class FileWalk {
  public:
    // When the size cannot be read, `length_` is not usable; the fail bit makes ok() false and
    // lets each later read fail.
    explicit FileWalk(const fs::path& file) : in_(file, std::ios::binary) {
        std::error_code ec;
        length_ = fs::file_size(file, ec);
        if (ec) in_.setstate(std::ios::failbit);
    }
    bool ok() const { return static_cast<bool>(in_); }
    // Cannot wrap below zero: read and skip move the offset on only after comparing with what is
    // left.
    std::uint64_t left() const { return length_ - offset_; }
    bool at_end() const { return offset_ == length_; }

    // Copies the bytes as they are into the value, so T must be a plain number type, and the
    // file's byte order is taken to be the machine's. The offset moves only when the read
    // succeeds.
    template <typename T>
    bool read(T& value) {
        if (left() < sizeof(T) || !in_.read(reinterpret_cast<char*>(&value), sizeof(T))) return false;
        offset_ += sizeof(T);
        return true;
    }
    bool skip(std::uint64_t bytes) {
        // The comparison comes before the addition, so a huge count cannot overflow the offset. It
        // also catches skips past the end, which a seek on a file stream would accept without an
        // error.
        if (bytes > left()) return false;
        offset_ += bytes;
        // Short skips (the vocabulary's words) read through the buffer; a seek would refill it each time.
        if (bytes <= 65536) return static_cast<bool>(in_.ignore(static_cast<std::streamsize>(bytes)));
        return static_cast<bool>(in_.seekg(static_cast<std::streamoff>(offset_)));
    }

  private:
    std::ifstream in_;
    std::uint64_t length_ = 0;
    std::uint64_t offset_ = 0;
};

bool within(std::int32_t value, std::int32_t low, std::int32_t high) {
    return value >= low && value <= high;
}

// Expects the walk to stand at the first tensor. The file states no tensor count, so the list is
// whole when a tensor ends exactly at the file's end. Each one is three header numbers, its
// extents, its name and its data.
std::expected<void, std::string> walk_tensors(FileWalk& walk) {
    constexpr int kMaxTensors = 100'000;
    for (int count = 0; !walk.at_end(); ++count) {
        std::int32_t dims = 0, name_length = 0, type = 0;
        if (count >= kMaxTensors) return std::unexpected(std::string("too many tensors"));
        if (!walk.read(dims) || !walk.read(name_length) || !walk.read(type))
            return std::unexpected(std::string("the file ends inside a tensor"));
        if (!within(dims, 1, 4) || !within(name_length, 1, 1024) || !within(type, 0, GGML_TYPE_COUNT - 1))
            return std::unexpected(std::string("a tensor's header is out of bounds"));
        // Converted and looked up only after the range check, because the ggml functions index a
        // table with this number.
        const auto ggml = static_cast<ggml_type>(type);
        const std::int64_t block = ggml_blck_size(ggml);
        const std::size_t type_size = ggml_type_size(ggml);
        // A number within the range can still belong to a type ggml has no sizes for. This also
        // keeps the divisions by `block` below from dividing by zero.
        if (block <= 0 || type_size == 0) return std::unexpected(std::string("a tensor has an unknown type"));
        std::array<std::int32_t, 4> extent{1, 1, 1, 1};
        std::uint64_t elements = 1;
        for (int i = 0; i < dims; ++i) {
            if (!walk.read(extent[static_cast<std::size_t>(i)]) ||
                !within(extent[static_cast<std::size_t>(i)], 1, 1 << 24))
                return std::unexpected(std::string("a tensor's shape is out of bounds"));
            elements *= static_cast<std::uint64_t>(extent[static_cast<std::size_t>(i)]);
            if (elements > (std::uint64_t{1} << 40))
                return std::unexpected(std::string("a tensor is too large"));
        }
        // Rows are stored in whole blocks; a remainder would be lost in the division that follows,
        // and the size would come out too small.
        if (extent[0] % block != 0)
            return std::unexpected(std::string("a tensor's rows do not fill its blocks"));
        // For 32-bit floats a block is one element of 4 bytes, so a shape of 80 by 3 takes 240 / 1
        // * 4 = 960 bytes.
        const std::uint64_t bytes = elements / static_cast<std::uint64_t>(block) * type_size;
        if (!walk.skip(static_cast<std::uint64_t>(name_length)) || !walk.skip(bytes))
            return std::unexpected(std::string("the file ends inside a tensor"));
    }
    return {};
}

// Owns the context and frees it at the end, so copying is ruled out: two owners would free it
// twice.
class WhisperModel : public RecognitionModel {
  public:
    explicit WhisperModel(whisper_context* context) : context_(context) {}
    ~WhisperModel() override { whisper_free(context_); }
    WhisperModel(const WhisperModel&) = delete;
    WhisperModel& operator=(const WhisperModel&) = delete;

    bool multilingual() const override { return whisper_is_multilingual(context_) != 0; }
    // Asks the library's general language table, not this model, so it can be true for a language
    // an English-only model does not handle. Callers need multilingual() as well.
    bool knows_language(const std::string& code) const override { return whisper_lang_id(code.c_str()) >= 0; }

    std::expected<Result, std::string> transcribe(const Run& run) override {
        forget_error();
        try {
            return run_once(run);
        } catch (const std::exception& error) {
            return std::unexpected(std::string(error.what()));
        }
    }

  private:
    std::expected<Result, std::string> run_once(const Run& run) {
        // The context is loaded without a state, so each run brings its own, freed on every way
        // out. Nothing decoded in one run is left in a state for the next.
        std::unique_ptr<whisper_state, void (*)(whisper_state*)> state(whisper_init_state(context_),
                                                                       whisper_free_state);
        if (!state) return std::unexpected(error_or("no decoding state could be made"));
        whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        params.greedy.best_of = 1;
        params.n_threads = run.threads;
        params.translate = false;
        params.no_context = true;
        // Without these four the library could print to the program's standard output.
        params.print_special = false;
        params.print_progress = false;
        params.print_realtime = false;
        params.print_timestamps = false;
        // Both texts live in `run`, which outlives the call.
        params.language = run.language.c_str();
        params.initial_prompt = run.prompt ? run.prompt->c_str() : nullptr;
        if (whisper_full_with_state(context_, state.get(), params, run.samples.data(),
                                    static_cast<int>(run.samples.size())) != 0)
            return std::unexpected(error_or("the recognition failed"));
        Result result;
        const int segments = whisper_full_n_segments_from_state(state.get());
        for (int i = 0; i < segments; ++i) {
            const char* text = whisper_full_get_segment_text_from_state(state.get(), i);
            if (text == nullptr) return std::unexpected(error_or("a segment has no text"));
            // The text belongs to the state, which is freed on return, so the result takes a copy.
            result.segments.emplace_back(text);
        }
        const char* language = whisper_lang_str(whisper_full_lang_id_from_state(state.get()));
        // An id the library has no name for leaves the language at its default.
        if (language != nullptr) result.language = language;
        return result;
    }

    whisper_context* context_;
};

class WhisperEngine : public RecognitionEngine {
  public:
    // Sets the log callback for the whole process; it needs no user data, since the record is
    // global.
    WhisperEngine() { whisper_log_set(keep_error_line, nullptr); }

    std::expected<std::shared_ptr<RecognitionModel>, std::string> load(const fs::path& file) override {
        // Must stay ahead of the library call, which parses the same file. An error here returns
        // at once with the check's own text.
        TRY(check_whisper_file(file));
        forget_error();
        whisper_context_params params = whisper_context_default_params();
        params.use_gpu = false;
        params.flash_attn = false;
        params.dtw_token_timestamps = false;
        whisper_context* context = nullptr;
        try {
            context = whisper_init_from_file_with_params_no_state(file.c_str(), params);
        } catch (const std::exception& error) {
            return std::unexpected(std::string(error.what()));
        }
        if (context == nullptr) return std::unexpected(error_or("the file is not a model whisper.cpp reads"));
        // From here the model owns the context and frees it with its last reference.
        return std::make_shared<WhisperModel>(context);
    }
};

}  // namespace

// Reads the parts in the order they are stored, since each one's start is known only from the
// length of those before. Passing says that the layout fits, not that the weights make a usable
// model.
std::expected<void, std::string> check_whisper_file(const fs::path& file) {
    FileWalk walk(file);
    if (!walk.ok()) return std::unexpected(std::string("the file cannot be read"));
    std::uint32_t magic = 0;
    if (!walk.read(magic) || magic != kGgmlMagic)
        return std::unexpected(std::string("not a whisper.cpp model"));
    std::array<std::int32_t, 11> h{};
    for (std::int32_t& value : h)
        if (!walk.read(value)) return std::unexpected(std::string("the file ends inside its header"));
    const auto [vocab, audio_ctx, audio_state, audio_head, audio_layer, text_ctx, text_state, text_head,
                text_layer, mels, ftype] = h;
    // The two remainders stand last on purpose: by then the head counts are known to be at least
    // 1, so neither can divide by zero. A state of 384 with 6 heads passes, with 5 it does not.
    const bool sane = within(vocab, 1, 1'000'000) && within(audio_ctx, 1, 1 << 16) &&
                      within(audio_state, 1, 1 << 14) && within(audio_head, 1, 256) &&
                      within(audio_layer, 1, 256) && within(text_ctx, 1, 1 << 16) &&
                      within(text_state, 1, 1 << 14) && within(text_head, 1, 256) &&
                      within(text_layer, 1, 256) && within(mels, 1, 1024) && within(ftype, 0, 1'000'000) &&
                      audio_state % audio_head == 0 && text_state % text_head == 0;
    if (!sane) return std::unexpected(std::string("its header values are out of bounds"));
    // The filter table is a matrix of floats: 80 by 201 takes 80 * 201 * 4 = 64,320 bytes. At the
    // upper bounds the product is 2^28, far from overflowing.
    std::int32_t filter_mels = 0, filter_fft = 0;
    if (!walk.read(filter_mels) || !walk.read(filter_fft) || !within(filter_mels, 1, 1024) ||
        !within(filter_fft, 1, 1 << 16) ||
        !walk.skip(static_cast<std::uint64_t>(filter_mels) * static_cast<std::uint64_t>(filter_fft) *
                   sizeof(float)))
        return std::unexpected(std::string("its mel filters are out of bounds"));
    std::int32_t words = 0;
    if (!walk.read(words) || !within(words, 0, 1'000'000))
        return std::unexpected(std::string("its vocabulary is out of bounds"));
    // Each word is a length and that many bytes. A length of 0 is allowed; the limit of 4096 stops
    // a damaged length from swallowing the parts behind it.
    for (std::int32_t i = 0; i < words; ++i) {
        std::uint32_t length = 0;
        if (!walk.read(length) || length > 4096 || !walk.skip(length))
            return std::unexpected(std::string("its vocabulary is out of bounds"));
    }
    return walk_tensors(walk);
}

// The one engine is made on the first call, in a thread-safe way, and shared by later callers, so
// the log callback is set once.
std::shared_ptr<RecognitionEngine> whisper_engine() {
    static std::shared_ptr<RecognitionEngine> engine = std::make_shared<WhisperEngine>();
    return engine;
}

}  // namespace brelin::speech
