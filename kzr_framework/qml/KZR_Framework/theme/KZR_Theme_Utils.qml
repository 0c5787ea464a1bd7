pragma Singleton
import QtQuick
import KZR_Framework

// Colour services that depend on host objects which may come late or not at all: provider
// colours, provider categories queued until the colour service exists, and foregrounds adjusted
// for contrast on dark backgrounds.
QtObject {
    id: root

    property var pending_provider_categories: []
    readonly property QtObject provider_color_service: KZR_Globals.provider_color_service

    function register_provider_category(category) {
        if (provider_color_service) {
            provider_color_service.register_provider_category(category)
            return
        }
        if (pending_provider_categories.indexOf(category) !== -1)
            return
        // A new array, so that bindings on the list see the change.
        pending_provider_categories = pending_provider_categories.concat([category])
    }

    function flush_pending_provider_categories() {
        if (!provider_color_service || pending_provider_categories.length === 0)
            return
        for (let i = 0; i < pending_provider_categories.length; ++i)
            provider_color_service.register_provider_category(pending_provider_categories[i])
        pending_provider_categories = []
    }

    function get_provider_color(name, category) {
        if (provider_color_service)
            return provider_color_service.get_provider_color(name, category, KZR_Globals.manager)
        return Qt.rgba(0.5, 0.5, 0.5, 0.7)
    }

    function dynamic_theme_color(light_fg_color, dark_bg_color) {
        if (KZR_Globals.utils)
            return Qt.color(KZR_Globals.utils.adjust_color_for_contrast("" + light_fg_color, "" + dark_bg_color))
        return Qt.color(light_fg_color)
    }

    onProvider_color_serviceChanged: flush_pending_provider_categories()
}
