/*
 * Sorts an HTTP answer by its status and tells whether its body can continue a file from a given
 * byte.
 */
#include "core/net/RangeReply.h"

#include "core/net/FetchRequest.h"

RangeReply RangeReply::read(int status, const QByteArray &contentRange, qint64 contentLength)
{
    const auto [first, total] = FetchRequest::contentRange(contentRange);
    if (status == 206)
        return {Body::Part, first, total};
    if (status == 416)
        return {Body::None, -1, total};
    if (status >= 200 && status < 300)
        return {Body::Whole, 0, contentLength};
    return {Body::None, -1, contentLength};
}

bool RangeReply::bringsFrom(qint64 from) const
{
    // A 200 to a request from byte 500 starts at byte 0, so it gives false here.
    return (body == Body::Part && first == from) || (body == Body::Whole && from == 0);
}
