/* A small window that offers files for dragging, for the file-drop test:
 *   zelvo-drag-source X Y URI...
 * opens a 120x120 window at (X, Y) whose whole area is a drag source of the
 * URIs as "text/uri-list". It prints "ready" once shown and ends when the
 * drag has finished or after two minutes. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static char** uris;

static void on_get(GtkWidget* w, GdkDragContext* c, GtkSelectionData* data, guint info, guint time,
                   gpointer user) {
    (void)w, (void)c, (void)info, (void)time, (void)user;
    gtk_selection_data_set_uris(data, uris);
}

static void on_end(GtkWidget* w, GdkDragContext* c, gpointer user) {
    (void)w, (void)c, (void)user;
    gtk_main_quit();
}

static gboolean on_timeout(gpointer user) {
    (void)user;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

static gboolean on_mapped(GtkWidget* w, GdkEvent* e, gpointer user) {
    (void)w, (void)e, (void)user;
    printf("ready\n");
    fflush(stdout);
    return FALSE;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: zelvo-drag-source X Y URI...\n");
        return 2;
    }
    gtk_init(NULL, NULL);
    uris = argv + 3;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "zelvo drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
    gtk_window_move(GTK_WINDOW(window), atoi(argv[1]), atoi(argv[2]));
    GtkWidget* area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), area);
    GtkTargetEntry target = {(gchar*)"text/uri-list", 0, 0};
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(area, "drag-data-get", G_CALLBACK(on_get), NULL);
    g_signal_connect(area, "drag-end", G_CALLBACK(on_end), NULL);
    g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_timeout_add_seconds(120, on_timeout, NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
