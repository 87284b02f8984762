// JXKrnlUI.dll: its code is the static library krnlui, linked whole.
