/*
 * Both overloads leave the ordering to standard string views, built with explicit lengths so that
 * a NUL does not end the comparison.
 */
#include "core/text/VersionOrder.h"

#include <string_view>

namespace VersionOrder {

bool isBelow(QStringView version, QStringView other)
{
    return std::u16string_view(version.utf16(), size_t(version.size()))
           < std::u16string_view(other.utf16(), size_t(other.size()));
}

bool isBelow(QByteArrayView version, QByteArrayView other)
{
    auto bytes = [](QByteArrayView text) {
        // Unsigned elements put bytes from 0x80 up after ASCII.
        return std::basic_string_view<unsigned char>(
            reinterpret_cast<const unsigned char *>(text.data()), size_t(text.size()));
    };
    return bytes(version) < bytes(other);
}

} // namespace VersionOrder
