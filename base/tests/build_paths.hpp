#pragma once

#include <filesystem>

// Where the checkout and the built program lie, for test and benchmark programs. Each program gets these from
// one generated file of its own (brelin_build_paths in cmake/BrelinTargets.cmake) rather than from a compile
// flag: a path in every file's flags made every object differ between two checkouts, so a fresh clone reused
// none of the cached ones.
namespace brelin::build_paths {

// The checkout the program was built from.
std::filesystem::path source_dir();

// The brelin program of the same build; only in programs that start it.
std::filesystem::path program();

}  // namespace brelin::build_paths
