/*
 * The shared state is built on first call, once across threads.
 */
#include "app/pages/prompts_window.hpp"

namespace brelin {

PromptsWindow& prompts_window() {
    static PromptsWindow window;
    return window;
}

}  // namespace brelin
