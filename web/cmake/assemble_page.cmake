# Puts the replay page together: the page's HTML with its stylesheet and
# its bundled script inline, as one template file with the data
# placeholder, and the same template as a C++ source for programs that
# write replays. Run by the velsork_replay_page target:
#   cmake -DPAGE=page.html -DCSS=page.css -DJS=bundle.js -DTEMPLATE=out.html
#         -DHEADER=replay_page.h -DSOURCE=replay_page.cpp -P assemble_page.cmake

# The exporter replaces this text (it occurs once, inside the data element)
# with the escaped replay document.
set(PLACEHOLDER "{{VELSORK_REPLAY_JSON}}")
set(DELIMITER "velsork_page")

file(READ "${PAGE}" page)
file(READ "${CSS}" css)
file(READ "${JS}" js)

string(TOLOWER "${js}" js_lower)
string(FIND "${js_lower}" "</script" js_closes)
string(TOLOWER "${css}" css_lower)
string(FIND "${css_lower}" "</style" css_closes)
if(NOT js_closes EQUAL -1 OR NOT css_closes EQUAL -1)
  message(FATAL_ERROR "the page's script or stylesheet would close its own element")
endif()
string(FIND "${js}" "${PLACEHOLDER}" js_placeholder)
string(FIND "${css}" "${PLACEHOLDER}" css_placeholder)
if(NOT js_placeholder EQUAL -1 OR NOT css_placeholder EQUAL -1)
  message(FATAL_ERROR "the page's script or stylesheet holds the data placeholder")
endif()

string(REPLACE "/*@PAGE_CSS@*/" "${css}" page "${page}")
string(REPLACE "/*@PAGE_JS@*/" "${js}" page "${page}")

string(REPLACE "${PLACEHOLDER}" "" without_placeholder "${page}")
string(LENGTH "${page}" with_length)
string(LENGTH "${without_placeholder}" without_length)
string(LENGTH "${PLACEHOLDER}" placeholder_length)
math(EXPR occurrences "(${with_length} - ${without_length}) / ${placeholder_length}")
if(NOT occurrences EQUAL 1)
  message(FATAL_ERROR "the page must hold the data placeholder exactly once, not ${occurrences} times")
endif()
string(FIND "${page}" ")${DELIMITER}\"" closes_literal)
if(NOT closes_literal EQUAL -1)
  message(FATAL_ERROR "the page holds the raw string delimiter )${DELIMITER}\"")
endif()

file(WRITE "${TEMPLATE}" "${page}")

file(WRITE "${HEADER}" "#pragma once
// The browser replay page as one self-contained HTML template (generated
// from web/ at build time). A replay file is the template with
// kReplayDataPlaceholder, which occurs exactly once, replaced by the replay
// document as JSON in which every <, > and & is written \\u003c, \\u003e,
// \\u0026 and U+2028, U+2029 as \\u2028, \\u2029.

#include <string_view>

inline constexpr std::string_view kReplayDataPlaceholder = \"${PLACEHOLDER}\";

// The whole template, UTF-8.
std::string_view replayPageTemplate();
")

file(WRITE "${SOURCE}" "// Generated from web/ by assemble_page.cmake; do not edit.
#include \"replay_page.h\"

std::string_view replayPageTemplate() {
    static constexpr std::string_view page = R\"${DELIMITER}(${page})${DELIMITER}\";
    return page;
}
")
