// SPDX-License-Identifier: MIT
// Keeps every caption inside its control when the window's font is wider than the one it was
// laid out for.
//
// Principles of operation: the controls sit at fixed pixel places, laid out for a font of Arial's
// widths (Liberation Sans, which the package depends on). A wider stand-in, such as DejaVu Sans,
// or a screen with more dots to the inch, would push captions into the edges of their buttons
// and labels. The font is then made smaller, a quarter point at a time, until every caption fits
// the room its control leaves it, and never below a floor. With the font it was laid out for,
// nothing changes.
#pragma once

#include <QFont>
#include <QString>

#include <vector>

class QWidget;

namespace lanterix {

struct Caption
{
    QString text;
    int room = 0; // pixels
};

// The largest point size, from font's own down to smallest, at which every caption fits.
double fittedPointSize(const QFont& font, const std::vector<Caption>& captions,
                       double smallest = 6.0);

// Sets the form's font to the fitted size for its buttons' and labels' captions.
void fitCaptions(QWidget& form);

} // namespace lanterix
