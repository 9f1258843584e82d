// SPDX-License-Identifier: MIT
#include "caption_fit.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <algorithm>

namespace lanterix {

namespace {

// What a button's frame, its padding and the focus mark inside it take from its width, and what a
// label keeps clear at its edges.
constexpr int buttonMargin = 16;
constexpr int labelMargin = 2;

bool fits(const QFont& font, const std::vector<Caption>& captions)
{
    const QFontMetrics metrics(font);
    return std::all_of(captions.begin(), captions.end(), [&](const Caption& caption) {
        return metrics.horizontalAdvance(caption.text) <= caption.room;
    });
}

} // namespace

double fittedPointSize(const QFont& font, const std::vector<Caption>& captions, double smallest)
{
    QFont trial = font;
    double size = font.pointSizeF();
    while (size - 0.25 >= smallest && !fits(trial, captions)) {
        size -= 0.25;
        trial.setPointSizeF(size);
    }
    return size;
}

void fitCaptions(QWidget& form)
{
    std::vector<Caption> captions;
    for (const QPushButton* button : form.findChildren<QPushButton*>())
        captions.push_back({button->text(), button->width() - buttonMargin});
    for (const QLabel* label : form.findChildren<QLabel*>())
        captions.push_back({label->text(), label->width() - labelMargin});
    QFont font = form.font();
    font.setPointSizeF(fittedPointSize(font, captions));
    form.setFont(font);
}

} // namespace lanterix
