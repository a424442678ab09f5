#pragma once
// The built-in sample apps and the tutorial's page, as the commands serve them. Thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelin {

struct Sample {
    std::string id;     // "fireworks", "cat-catch", "loan", "split"
    std::string title;  // "Fireworks", "Cat Catch", "Loan Calculator", "Dinner Bill Splitter"
    std::string page;
};

// The sample whose id is exactly `id` (letter case included), or none.
std::optional<Sample> find_sample(std::string_view id);
// The four samples in their order.
std::vector<Sample> all_samples();

// The tutorial's "Solar System" page with three.js put inline in place of its script element that loads the
// library from a content network.
std::string tutorial_page();

}  // namespace brelin
