#pragma once

#include <QByteArray>
#include <QtGlobal>

// What the head of an answer to a GET, with or without a range, says of its body: one reader for
// every loop, kept free of the network so that a test feeds it bytes.
struct RangeReply
{
    enum class Body {
        Part,  // 206: the bytes from `first` on
        Whole, // another success: the whole file, from byte 0
        None,  // an error page, or 416: no bytes of the file
    };
    Body body = Body::None;
    qint64 first = -1; // of a part; 0 for the whole file
    qint64 total = -1; // the file's size, where the answer gives it

    // `status` and the "Content-Range" header's value; `contentLength` for a whole file's size.
    static RangeReply read(int status, const QByteArray &contentRange, qint64 contentLength = -1);
    // Whether its body is the file's bytes from `from` on: the part asked for, or the whole file
    // when asked from its start.
    bool bringsFrom(qint64 from) const;
};
