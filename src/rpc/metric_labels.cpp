/*
 * Looks up a label's text in a table generated from the same list as the enum, so the two stay in
 * step.
 */
#include "rpc/metric_labels.h"

#include <array>

namespace orvanel::rpc {

namespace {

#define ORVANEL_LABEL_OF(L) #L,
constexpr std::array<std::string_view, kRequestLabelCount> kTexts = {ORVANEL_REQUEST_LABELS()};
#undef ORVANEL_LABEL_OF

}  // namespace

std::string_view request_label_text(RequestLabel label) {
    return kTexts[static_cast<size_t>(label)];
}

}  // namespace orvanel::rpc
