#include "LossModel.h"

#include <algorithm>
#include <cmath>

LossModel::LossModel(double exchangeGapBytes) : m_gapBytes(exchangeGapBytes) {}

void LossModel::reset()
{
    m_lossEvents = 0;
    m_lossBytes = 0;
    m_splits = 0;
}

double LossModel::lossEstimate() const
{
    return m_lossBytes > 0 ? std::min(1.0, m_lossEvents / m_lossBytes) : 0.0;
}

void LossModel::noteTry(bool ok, std::size_t bytes)
{
    // A failed try lost at least one byte; at a loss rate l it lost l*B/(1 - e^(-l*B)) on
    // average, so long failed replies do not make the loss look smaller than it is.
    const double b = double(bytes);
    const double lb = std::min(20.0, lossEstimate() * b);
    const double events = ok ? 0.0 : (lb < 1e-6 ? 1.0 : lb / (1.0 - std::exp(-lb)));
    const double keep = std::exp(-b / LossMemoryBytes);
    m_lossEvents = m_lossEvents * keep + events;
    m_lossBytes = m_lossBytes * keep + b;
}

int LossModel::pieceSize() const
{
    // Time on the air per record for pieces of c records: (request, reply and the fixed
    // time between exchanges) over the chance that all of its bytes come through.
    const double loss = lossEstimate();
    int best = MaxEntriesPerUpload;
    double bestCost = 0;
    for (int c = MaxEntriesPerUpload; c >= 1; --c) {
        const double onAir = double(UploadRequestBytes + uploadReplyBytes(c));
        const double cost = (onAir + m_gapBytes) * std::exp(loss * onAir) / c;
        if (c == MaxEntriesPerUpload || cost < bestCost) {
            best = c;
            bestCost = cost;
        }
    }
    return best;
}

int LossModel::blockSize(int maxData) const
{
    const double loss = lossEstimate();
    int best = std::max(1, maxData);
    double bestCost = 0;
    for (int n = best; n >= 1; --n) {
        const double onAir = double(blockRequestBytes(n) + BlockReplyBytes);
        const double cost = (onAir + m_gapBytes) * std::exp(loss * onAir) / n;
        if (n == std::max(1, maxData) || cost < bestCost) {
            best = n;
            bestCost = cost;
        }
    }
    return best;
}

int LossModel::Upload::nextPiece() const
{
    return std::min({m_model.pieceSize(), m_limit, m_count - m_done});
}

void LossModel::Upload::pieceFailed(int size)
{
    m_limit = std::max(1, size / 2);
    ++m_model.m_splits;
}

void LossModel::Upload::pieceDone(int size)
{
    m_limit = MaxEntriesPerUpload;
    m_done += size;
}
