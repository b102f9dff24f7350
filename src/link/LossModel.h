#pragma once
// How much a link has been losing lately, and the size of upload piece that costs least for
// it. Plain C++: it learns from the tries it is told about, and knows no port or clock.
//
// One lost byte costs a whole reply, and a long reply loses one more often: on a noisy path
// a range of records is asked in pieces sized for the loss seen. A piece that fails is not
// retried as it is: the next one is at most half as big, down to single records. As replies
// come through again the estimate falls and the pieces grow back to whole chunks.

#include "link/codec/Signalling.h"

#include <cstddef>

class LossModel {
public:
    static constexpr int MaxEntriesPerUpload = signalling::ChunkSize;
    static constexpr std::size_t UploadRequestBytes = 15;
    static constexpr std::size_t uploadReplyBytes(int entries) { return 7 + 6 * std::size_t(entries); }
    static constexpr double LossMemoryBytes = 2000; // about 9 s on the air

    // `exchangeGapBytes`: what an exchange costs beyond its own bytes (the quiet gap after a
    // reply and the RCX's turnaround), in byte times.
    explicit LossModel(double exchangeGapBytes);

    void setExchangeGapBytes(double bytes) { m_gapBytes = bytes; }
    // A link just opened: nothing lost, nothing split.
    void reset();

    // One try of a message that put `bytes` on the air (request and longest reply).
    void noteTry(bool ok, std::size_t bytes);
    // The share of bytes lost lately.
    double lossEstimate() const;
    // The piece size that costs least for that loss: the size the next upload starts with.
    int pieceSize() const;
    // The download block (data bytes, at most maxData) that costs least for that loss: a
    // block of n bytes goes as a request of 2n + 17 bytes and gets a status reply of 9.
    int blockSize(int maxData) const;
    static constexpr std::size_t blockRequestBytes(int data) { return 17 + 2 * std::size_t(data); }
    static constexpr std::size_t BlockReplyBytes = 9;
    // Pieces given up for smaller ones since the last reset.
    int splits() const { return m_splits; }

    // One upload of `count` records, piece by piece.
    class Upload {
    public:
        Upload(LossModel &model, int count) : m_model(model), m_count(count) {}
        bool finished() const { return m_done >= m_count; }
        int done() const { return m_done; } // records that came through, from the first
        int nextPiece() const;
        void pieceFailed(int size); // the next piece is at most half as big
        void pieceDone(int size);   // the next piece is sized by the loss alone again

    private:
        LossModel &m_model;
        int m_count;
        int m_done = 0;
        int m_limit = MaxEntriesPerUpload;
    };

private:
    double m_gapBytes;
    // Loss seen on the wire, decayed over the last few thousand bytes: expected loss events
    // and the bytes tried.
    double m_lossEvents = 0;
    double m_lossBytes = 0;
    int m_splits = 0;
};
