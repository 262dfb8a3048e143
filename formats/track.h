// What the bit-cell formats share: CRC-CCITT, FM and MFM encoding and the IBM track layout.
#ifndef D88_FORMATS_TRACK_H
#define D88_FORMATS_TRACK_H

namespace d88formats {
} // namespace d88formats

#endif
