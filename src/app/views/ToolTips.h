#pragma once

#include <QString>

// A tool tip reads markup in its text, and an image tag there has the tip read the local file it
// names: a text from a device or a file goes into one escaped, as markup that shows it as written.
inline QString plainToolTip(const QString& text)
{
    return text.isEmpty() ? QString() : "<p style='white-space:pre-wrap'>" + text.toHtmlEscaped() + "</p>";
}
