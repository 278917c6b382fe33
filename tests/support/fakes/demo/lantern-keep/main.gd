extends Node2D

# Lantern Keep: light every lantern before the night ends.
var lit := 0

func _ready() -> void:
	print("Lantern Keep ready")

func light_lantern() -> void:
	lit += 1
