#include "api/bulk.h"

#include <bit>

#include "api/convert_properties.h"
#include "api/convert_records.h"
#include "core/bytes.h"

namespace orvanel::api {

Converted<RecordInput> convert_record_input(const std::optional<wire::RecordHeaderMsg>& header, Bytes body) {
    auto converted = convert_record_header(header);
    if (!converted) return std::unexpected(std::move(converted).error());
    return RecordInput{*converted, std::move(body)};
}

Converted<engine::CreateRecordInput> convert_record_create_request(RecordCreateRequest request) {
    auto header = convert_record_header(request.header);
    if (!header) return std::unexpected(std::move(header).error());
    auto properties = convert_properties(std::move(request.properties));
    if (!properties) return std::unexpected(std::move(properties).error());
    return engine::CreateRecordInput{
        .body = std::move(request.body), .properties = std::move(*properties), .header = *header};
}

Converted<VectorBlobInput> convert_vector_blob_request(VectorBlobCreateRequest request) {
    auto header = convert_record_header(request.header);
    if (!header) return std::unexpected(std::move(header).error());
    const Bytes& raw = request.vector_le_f32;
    if (raw.size() % 4 != 0) return std::unexpected("vector_le_f32 length must be a multiple of 4");
    std::vector<float> vector(raw.size() / 4);
    for (size_t k = 0; k < vector.size(); ++k) vector[k] = std::bit_cast<float>(get_u32(raw, 4 * k));
    return VectorBlobInput{*header, std::move(request.body), std::move(vector)};
}

EmbeddingInput convert_embedding_item(BulkEmbeddingItem item) {
    return EmbeddingInput{Rid(item.target_rid), std::move(item.vector)};
}

}  // namespace orvanel::api
