// SPDX-License-Identifier: GPL-2.0-or-later
// The macroblock rows of one picture's motion estimation, handed out in
// order to the threads that estimate them. The quality search takes
// candidates from the row above (top and top-right neighbours), so with
// several threads a macroblock waits until the row above has passed the
// column to its right: every vector is then the one a single thread finds.
#pragma once

#include <algorithm>
#include <atomic>

namespace kestrel {

class MotionRows {
public:
    // Rows x columns macroblocks. `progress` holds one counter per row
    // (columns finished) when several threads share the rows; null for one
    // thread, which never waits.
    void start(int rows, int columns, std::atomic<int>* progress = nullptr)
    {
        m_rows = rows;
        m_columns = columns;
        m_progress = progress;
        if (progress) {
            for (int r = 0; r < rows; ++r)
                progress[r].store(0, std::memory_order_relaxed);
        }
        m_next.store(0, std::memory_order_relaxed);
    }

    // The next row nobody has taken, -1 when every row is taken. Rows are
    // taken in order, so the row above one being estimated is always taken.
    int next()
    {
        const int row = m_next.fetch_add(1, std::memory_order_relaxed);
        return row < m_rows ? row : -1;
    }

    // Columns 0..columns-1 of `row` are estimated (their vectors written).
    void reached(int row, int columns)
    {
        if (!m_progress)
            return;
        m_progress[row].store(columns, std::memory_order_release);
        m_progress[row].notify_all();
    }

    // Returns once the row above `row` has estimated every column up to
    // `column` + 1 (its top and top-right neighbours).
    void awaitAbove(int row, int column)
    {
        if (!m_progress || row == 0)
            return;
        std::atomic<int>& above = m_progress[row - 1];
        const int needed = std::min(column + 2, m_columns);
        for (int done = above.load(std::memory_order_acquire); done < needed;
             done = above.load(std::memory_order_acquire))
            above.wait(done, std::memory_order_acquire);
    }

private:
    int m_rows = 0;
    int m_columns = 0;
    std::atomic<int>* m_progress = nullptr;
    std::atomic<int> m_next{0};
};

} // namespace kestrel
