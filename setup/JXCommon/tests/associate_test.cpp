// File associations and their desktop mirror.
