#pragma once
// Finding a node of the source outline by its label, for the tests and the benchmarks that drive
// the tracks page.

#include "app/main_window/SourceOutline.h"

#include <QModelIndex>
#include <QString>

namespace testsupport {

// The outline's node with this label (top level or one level down); invalid when there is none.
inline QModelIndex outlineIndex(SourceOutlineModel* m, const QString& label)
{
    for (int r = 0; r < m->rowCount(); ++r) {
        const QModelIndex top = m->index(r, 0);
        if (top.data().toString() == label)
            return top;
        for (int c = 0; c < m->rowCount(top); ++c)
            if (m->index(c, 0, top).data().toString() == label)
                return m->index(c, 0, top);
    }
    return {};
}

}   // namespace testsupport
