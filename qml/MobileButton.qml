import KZR_Framework

// The framework button sized by its own font, inherited or set.
KZR_Button {
    // A font given in points has no pixel size; the framework size stands in for it then.
    font_size: font.pixelSize > 0 ? font.pixelSize : Math.trunc(KZR_Globals.reference_font_size_px)
}
