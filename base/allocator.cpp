#include "base/allocator.hpp"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace brelin {

namespace {

constexpr int kMmapThreshold = 256 * 1024;
constexpr int kTrimThreshold = 512 * 1024;

// glibc reads these when a process starts; a setting the person gave comes after ours, so it wins.
void hand_tuning_to_children() {
    std::string tunables = "glibc.malloc.mmap_threshold=" + std::to_string(kMmapThreshold) +
                           ":glibc.malloc.trim_threshold=" + std::to_string(kTrimThreshold);
    const std::string given = std::getenv("GLIBC_TUNABLES") ? std::getenv("GLIBC_TUNABLES") : "";
    if (given.starts_with(tunables)) return;
    if (!given.empty()) tunables += ":" + given;
    ::setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
}

bool has_text_relocations(const dl_phdr_info& info) {
    for (int i = 0; i < info.dlpi_phnum; ++i) {
        if (info.dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
        for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + info.dlpi_phdr[i].p_vaddr);
             d->d_tag != DT_NULL; ++d)
            if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL))) return true;
    }
    return false;
}

// The first object listed is the program itself.
int release_read_only_segments(dl_phdr_info* info, std::size_t, void*) {
    if (has_text_relocations(*info)) return 1;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    std::uintptr_t relro_from = 0, relro_to = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_GNU_RELRO) {
            relro_from = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
            relro_to = relro_from + info->dlpi_phdr[i].p_memsz;
        }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        // Written pages (data, and constants the loader relocated) hold what the file does not.
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W)) continue;
        // Only whole pages that hold nothing but the file's bytes: the segment's part beyond the file is
        // zero-filled memory.
        const std::uintptr_t from = (info->dlpi_addr + segment.p_vaddr + page - 1) & ~(page - 1);
        const std::uintptr_t to = (info->dlpi_addr + segment.p_vaddr + segment.p_filesz) & ~(page - 1);
        if (to <= from || (relro_from < to && from < relro_to)) continue;
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    }
    return 1;
}

}  // namespace

void tune_allocator() {
    // Fixed values turn glibc's sliding thresholds off.
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    hand_tuning_to_children();
}

void give_back_memory() {
    malloc_trim(0);
}

void release_program_pages() {
    dl_iterate_phdr(release_read_only_segments, nullptr);
}

}  // namespace brelin
