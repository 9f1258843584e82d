// SPDX-License-Identifier: MIT
// The focus mark that the panel's own controls draw: a solid rectangle in the button text
// colour, which every palette makes readable on the button face, so the mark stands out at
// least 3:1 from what it is drawn on, in a light palette as in a dark one.
//
// Principles of operation: styles such as Fusion draw their focus frame translucent, about 1.7:1
// against the face, and not at all until the first Tab. The controls draw this mark over the
// style's, where the style would put its own, while they have the focus and the window shows
// keyboard focus (Qt::WA_KeyboardFocusChange, which Form1 sets whenever it is shown).
#pragma once

class QPainter;
class QRect;
class QWidget;

namespace lanterix {

// Draws the mark on rect when widget has the focus and its window shows keyboard focus.
void drawFocusMark(QPainter& painter, const QWidget& widget, const QRect& rect);

} // namespace lanterix
